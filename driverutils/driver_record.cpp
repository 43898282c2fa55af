#include "driverutils/driver_record.h"

#include <cstring>
#include <map>

#include "platform/kernel/event_log.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/world.h"

namespace driverutils {
namespace {

constexpr std::u16string_view kParametersSuffix = u"\\Parameters";

// A pool copy of `text`, NUL-terminated, as a counted string.
bool copyPath(std::u16string_view first, std::u16string_view second, ULONG tag, UNICODE_STRING* out) {
    std::size_t bytes = (first.size() + second.size()) * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > 0xFFFF) return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes + sizeof(WCHAR), tag));
    if (buffer == nullptr) return false;
    if (!first.empty()) std::memcpy(buffer, first.data(), first.size() * sizeof(WCHAR));
    if (!second.empty()) std::memcpy(buffer + first.size(), second.data(), second.size() * sizeof(WCHAR));
    out->Buffer = buffer;
    out->Length = USHORT(bytes);
    out->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return true;
}

void freePath(UNICODE_STRING* path, ULONG tag) {
    if (path->Buffer != nullptr) ExFreePoolWithTag(path->Buffer, tag);
    *path = UNICODE_STRING{};
}

}  // namespace

NTSTATUS InitializeDriverRecord(DriverRecord* record, PCUNICODE_STRING registryPath, ULONG poolTag) {
    if (record == nullptr || registryPath == nullptr) return STATUS_INVALID_PARAMETER;
    *record = DriverRecord{};
    record->poolTag = poolTag;
    std::u16string_view path = core::view(*registryPath);
    if (!copyPath(path, {}, poolTag, &record->serviceKeyPath) ||
        !copyPath(path, kParametersSuffix, poolTag, &record->globalParametersPath)) {
        FreeDriverRecord(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void FreeDriverRecord(DriverRecord* record) {
    if (record == nullptr) return;
    freePath(&record->serviceKeyPath, record->poolTag);
    freePath(&record->globalParametersPath, record->poolTag);
}

void RegisterMessageTable(PDRIVER_OBJECT driver, const Options& options) {
    if (driver == nullptr) return;
    std::map<ULONG, std::string> table;
    for (const MessageEntry& entry : options.messages) table[entry.id] = entry.text;
    km::world().eventLog().registerMessageTable(core::toUtf8(core::view(driver->extension.ServiceKeyName)),
                                                std::move(table));
}

}  // namespace driverutils
