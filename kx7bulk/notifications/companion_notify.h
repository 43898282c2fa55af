// Notifying the gamepad driver that shares the device, for the control
// interface: before an application's companion request (vendor request
// 0xF2 with wIndex 0xD011) goes to a product code 25 device, the gamepad
// function is told with request 0x1003 so that it sends the request too.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// Notifies the gamepad driver's object with `request` in a record holding
// size, version, the request, the preset status and this device's topology
// address (everything else zero). Returns the status the gamepad driver left
// (its low 32 bits; STATUS_UNSUCCESSFUL when nobody answered), or
// STATUS_NOT_FOUND when the object is not open and nothing was notified.
// Does not wait: the caller pauses before it sends the request itself.
// At most DISPATCH_LEVEL (the gamepad driver's callback runs in this
// thread).
NTSTATUS NotifyGamepadDriver(WDFDEVICE device, ULONG request);

// Whether the device holds the gamepad driver's object (opened at the start,
// let go at the release).
bool IsGamepadObjectOpen(WDFDEVICE device);

}  // namespace kx7bulk
