// What a driver keeps for the utilities from its entry to its unload: copies
// of its service key path and of the global parameters key path (the service
// key followed by "\Parameters"). The driver owns the record (a global),
// fills it at driver entry and frees it at driver clean-up; each device
// context points at it.
#pragma once

#include "driverutils/options.h"
#include "platform/kernel/io_objects.h"

namespace driverutils {

struct DriverRecord {
    UNICODE_STRING serviceKeyPath;
    UNICODE_STRING globalParametersPath;
    ULONG poolTag;  // of both copies
};

inline constexpr ULONG kDriverRecordTag = MakeTag("rgpt");

// Copies the registry path into non-paged pool charged to the calling
// driver, under `poolTag` (each driver names its own).
// STATUS_INSUFFICIENT_RESOURCES leaves the record empty.
NTSTATUS InitializeDriverRecord(DriverRecord* record, PCUNICODE_STRING registryPath,
                                ULONG poolTag = kDriverRecordTag);
// Frees both copies; an empty record is left as it is.
void FreeDriverRecord(DriverRecord* record);

// Gives the event log the driver's message table, keyed by its service name.
void RegisterMessageTable(PDRIVER_OBJECT driver, const Options& options);

}  // namespace driverutils
