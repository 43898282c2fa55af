// The chip's 16 option bytes, read and written through the option-byte
// alternate setting at the option-byte segment's base. Alternate setting 0
// is selected again before either returns. PASSIVE_LEVEL; no lock of its
// own (the operations in operations/ hold the mutexes).
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

// A buffer under 16 bytes, or no option-byte segment: STATUS_INVALID_DEVICE_REQUEST;
// no DFU interface or functional descriptor: STATUS_INVALID_DEVICE_STATE;
// all before any request. On success *count = min(length, bytes received)
// and 16 bytes are copied.
NTSTATUS ST32DFUReadOptionBytesInDeviceMemorySpace(WDFDEVICE device, PUCHAR buffer, ULONG length, PULONG count);

// Writes 1 to 16 bytes. Writes not allowed, a count of 0 or above 16, or no
// option-byte segment: STATUS_INVALID_DEVICE_REQUEST before any request.
// Succeeds when the DFU_GETSTATUS that executes the write answers (dfu_OK,
// dfuDNBUSY); the chip then resets and comes back, so the write is not
// waited for.
NTSTATUS ST32DFUWriteOptionBytesInDeviceMemorySpace(WDFDEVICE device, const UCHAR* bytes, ULONG count);

}  // namespace peldfu
