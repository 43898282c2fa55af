#include "platform/core/ntstatus.h"

#include <fmt/format.h>

namespace core {

std::string statusName(NTSTATUS status) {
    // The wait aliases share values with STATUS_SUCCESS and friends; the first
    // name in the list wins, which is the general one.
    struct Entry {
        const char* name;
        ULONG value;
    };
#define FSIM_STATUS_ENTRY(name, value) Entry{#name, ULONG(value)},
    static constexpr Entry kEntries[] = {FSIM_NTSTATUS_LIST(FSIM_STATUS_ENTRY)};
#undef FSIM_STATUS_ENTRY
    for (const Entry& entry : kEntries) {
        if (entry.value == ULONG(status)) {
            return fmt::format("{} (0x{:08X})", entry.name, entry.value);
        }
    }
    return fmt::format("0x{:08X}", ULONG(status));
}

}  // namespace core
