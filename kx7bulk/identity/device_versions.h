// Completes the capability record with the device's versions at start.
#pragma once

#include "kx7bulk/device/fdo_data.h"

// The bootloader and firmware versions of processor 0 into the record; with
// extra processors also into entry 0, and the entries of the extra
// processors whose valid flags are set refreshed from their own requests
// (entries 1 to 9 at most: the array has ten). The first failing read ends
// it with its status.
NTSTATUS kx7utils_GetDeviceVersions(WDFDEVICE device, kx7bulk::DEVICE_VERSIONS* versions);
