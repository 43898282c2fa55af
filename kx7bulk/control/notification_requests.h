// The notification codes of the parallel queue: a file object registers
// (0x222040), parks a request that a notification completes (0x222048) and
// unregisters (0x222044, which completes its parked request); the file's
// clean-up does the same as the unregistration.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

void RegisterForNotifications(WDFDEVICE device, WDFREQUEST request);
void UnregisterFromNotifications(WDFDEVICE device, WDFREQUEST request);
void WaitForNotification(WDFDEVICE device, WDFREQUEST request);

// Completes the file's parked requests and removes its registration.
void ForgetNotificationFile(WDFDEVICE device, WDFFILEOBJECT file);

}  // namespace kx7bulk
