// The child list's element (40 bytes): which unit a child is, and the
// child-list callbacks that copy, compare and free it. Two descriptions are
// the same child when their identifiers are equal.
#pragma once

#include <cstddef>

#include "platform/wdf/child_list.h"

namespace fsimbus {

struct PDO_IDENTIFICATION_DESCRIPTION {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG64 childId;
    ULONG childType;
    ULONG64 hardwareIdUnits;  // UTF-16 units of hardwareId, its terminators included
    PWCHAR hardwareId;        // a pool copy, owned by the framework's copy of the description
};
static_assert(sizeof(PDO_IDENTIFICATION_DESCRIPTION) == 40);
static_assert(offsetof(PDO_IDENTIFICATION_DESCRIPTION, childId) == 8);
static_assert(offsetof(PDO_IDENTIFICATION_DESCRIPTION, childType) == 16);
static_assert(offsetof(PDO_IDENTIFICATION_DESCRIPTION, hardwareIdUnits) == 24);
static_assert(offsetof(PDO_IDENTIFICATION_DESCRIPTION, hardwareId) == 32);

NTSTATUS Bus_EvtChildListIdentificationDescriptionDuplicate(WDFCHILDLIST list,
                                                            PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
                                                            PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER destination);
BOOLEAN Bus_EvtChildListIdentificationDescriptionCompare(WDFCHILDLIST list,
                                                         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER first,
                                                         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER second);
void Bus_EvtChildListIdentificationDescriptionCleanup(WDFCHILDLIST list,
                                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description);

}  // namespace fsimbus
