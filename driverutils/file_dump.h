// Writes a buffer to a file (created or overwritten), for the diagnostic
// dumps some operations make. PASSIVE_LEVEL; failures are returned.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace driverutils {

NTSTATUS WriteDataToFile(PCWSTR filePath, const void* data, ULONG length);

}  // namespace driverutils
