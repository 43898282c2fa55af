/*
 * Implements the child list's callbacks for PDO_IDENTIFICATION_DESCRIPTION. Duplicate gives the
 * destination its own pool copy of the hardware ID. Compare matches on childId alone. Cleanup
 * frees that copy with the same tag, so each buffer Duplicate allocates is released by one Cleanup
 * of the framework's copy.
 */
#include "qzHidFsimBus/children/child_description.h"

#include <cstring>
#include <limits>

#include "platform/kernel/pool_api.h"

namespace fsimbus {
namespace {
constexpr ULONG kHardwareIdTag = MakeTag("QZhw");

// Valid because the framework header is the struct's first member, at offset 0.
PDO_IDENTIFICATION_DESCRIPTION* asChild(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header) {
    return reinterpret_cast<PDO_IDENTIFICATION_DESCRIPTION*>(header);
}
}  // namespace

NTSTATUS Bus_EvtChildListIdentificationDescriptionDuplicate(WDFCHILDLIST,
                                                            PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
                                                            PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER destination) {
    PDO_IDENTIFICATION_DESCRIPTION* from = asChild(source);
    PDO_IDENTIFICATION_DESCRIPTION* to = asChild(destination);
    to->childId = from->childId;
    to->childType = from->childType;
    to->hardwareIdUnits = from->hardwareIdUnits;
    // Nulled before any allocation, so a failed duplicate never shares the source's buffer and
    // Cleanup then frees nothing.
    to->hardwareId = nullptr;
    if (from->hardwareIdUnits == 0) return STATUS_SUCCESS;
    // Rejects unit counts whose byte size, units times 2, would not fit in SIZE_T.
    if (from->hardwareIdUnits > std::numeric_limits<SIZE_T>::max() / sizeof(WCHAR)) return STATUS_INTEGER_OVERFLOW;
    const SIZE_T bytes = SIZE_T(from->hardwareIdUnits) * sizeof(WCHAR);
    to->hardwareId = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kHardwareIdTag));
    if (to->hardwareId == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(to->hardwareId, from->hardwareId, bytes);
    return STATUS_SUCCESS;
}

BOOLEAN Bus_EvtChildListIdentificationDescriptionCompare(WDFCHILDLIST,
                                                         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER first,
                                                         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER second) {
    // Type and hardware ID are ignored: the same childId with another type is still the same
    // child.
    return asChild(first)->childId == asChild(second)->childId ? TRUE : FALSE;
}

void Bus_EvtChildListIdentificationDescriptionCleanup(WDFCHILDLIST,
                                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description) {
    PDO_IDENTIFICATION_DESCRIPTION* child = asChild(description);
    if (child->hardwareId != nullptr) ExFreePoolWithTag(child->hardwareId, kHardwareIdTag);
    // Reset so a second cleanup of the same description frees nothing.
    child->hardwareId = nullptr;
}

}  // namespace fsimbus
