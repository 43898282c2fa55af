// The HID stack as the machine installs it: the USB miniport's service
// ("HidUsb", with the class driver above it) bound to USB HID interfaces
// through their compatible IDs, in the HID setup class; and, per hardware
// ID, a lower filter between the USB device and the HID stack, loaded by
// its service name from the driver database.
#pragma once

#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/io_objects.h"

namespace pnp {
class Manager;
}

namespace hid {

// The HIDClass setup class.
inline const GUID kHidClassGuid = core::guidLiteral("{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");

// The compatible IDs the USB stack gives a device whose first interface is
// a HID interface (every subclass and protocol).
std::vector<std::string> usbHidCompatibleIds();

// Registers the miniport service and binds it to USB HID interfaces. Once
// per machine; false when the service name is taken by another driver.
bool installHidStack(pnp::Manager& manager);

// Devices with `hardwareId` get the HID stack with `filterService` below it
// (registered with `entry` unless it is registered already). A hardware ID
// binds before the compatible IDs, so the filtered stack wins over the plain
// one; the first binding added for an ID stands. False when the service name
// is taken by another entry point.
bool addLowerFilter(pnp::Manager& manager, const std::string& hardwareId, const std::string& filterService,
                    PDRIVER_INITIALIZE entry);

}  // namespace hid
