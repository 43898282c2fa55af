// The firmware update of the second update family: the device's memory is
// read, only the runs of flash blocks that differ from the file are written
// (each between a set-address request and a commit, every packet's echo
// checked), and the memory is read back and compared.
#pragma once

#include "kx7bulk/update/update_records.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

// Updates `processor` (0 unless the device has extra processors) from the
// file the request names. *result gets the update result code (0x400001 on
// success; with compareOnly, the bytes that would have been written).
NTSTATUS UpdateDeviceFirmwareTX(WDFDEVICE device, const UPDATE_REQUEST* request, ULONG processor, PULONG result);

}  // namespace kx7bulk
