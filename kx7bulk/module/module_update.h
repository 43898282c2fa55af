// The firmware update of a device's display module, through the UART
// bridge inside the device. Not built yet: the module's loader protocol
// arrives later. Until then the call refuses with 0x40000F and a failure
// status, and logs the update's failure event as the module update will.
#pragma once

#include "kx7bulk/update/update_records.h"
#include "platform/core/ntstatus.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result);

}  // namespace kx7bulk
