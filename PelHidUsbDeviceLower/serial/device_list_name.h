// The name the system's device list shows for a wheel rim: its device
// instance key's "DeviceDesc", set to the rims' fixed name.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

// Codes 30, 31 and 34 only; every failure is traced and ends the operation,
// which always reports success. PASSIVE_LEVEL.
NTSTATUS AdjustDeviceManagerNameIfNecessary(PDEVICE_EXTENSION extension);

}  // namespace pelhid
