// Whether the Bluetooth display module is attached to the device: always on
// one product, never on most, and on two products as the device's feature
// report 0xF2 says.
#pragma once

#include "platform/wdf/types.h"

// The device's product code comes from its utilities context. A request that
// fails, whether the send fails or the device answers with a USB error,
// means no module.
NTSTATUS DoesDeviceHaveBTModuleAttached(WDFDEVICE Device, BOOLEAN* Present);
