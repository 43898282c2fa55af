// DEVICE_CAPS2 once the device runs: the query-repeat thread stores the
// manufacturing serial the companion reported while applications read the
// record (0x80882464). Both happen under the record's lock, so a reader gets
// the serial before or after the store, never half of each.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Keeps `serial` as the device's manufacturing serial and in DEVICE_CAPS2's
// serialNumber. At most DISPATCH_LEVEL.
void StoreManufacturingSerial(PFDO_DATA fdo, ULONG64 serial);

// Copies the whole DEVICE_CAPS2 record into `output` (sizeof(DEVICE_CAPS2)
// bytes, system memory). At most DISPATCH_LEVEL.
void CopyDeviceCaps2(PFDO_DATA fdo, void* output);

}  // namespace kx7bulk
