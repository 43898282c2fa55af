// What the bulk driver does in front of the vendor/class pass-through for
// two products: code 24's firmware-version request is answered from the
// device's own version read without being sent; code 25's companion
// request (0xF2 to 0xD011) first tells the gamepad driver and gives it
// 50 ms, when the device holds the gamepad driver's object.
#pragma once

#include "driverutils/device_context.h"

namespace kx7bulk {

inline constexpr ULONG kGamepadCompanionNotification = 0x1003;
inline constexpr ULONG kGamepadNotificationPauseMs = 50;

NTSTATUS KX7BulkVendorRequestIntercept(WDFDEVICE device, PVOID context, const driverutils::VendorRequestInfo& info,
                                       PIRP irp, BOOLEAN* handled, ULONG64* information);

// How the gamepad driver is told: by default through its callback object
// (NotifyGamepadDriver); a test may put another in its place (null
// restores the default).
using PFN_NOTIFY_GAMEPAD_DRIVER = NTSTATUS (*)(WDFDEVICE device, ULONG request);
void SetGamepadNotifier(PFN_NOTIFY_GAMEPAD_DRIVER notifier);
NTSTATUS NotifyGamepadDriverIfPresent(WDFDEVICE device, ULONG request);

}  // namespace kx7bulk
