// The identity the USB stack gives the function of one interface of a
// composite device: the device's IDs with "&MI_xx" appended, the compatible
// IDs of that interface, and an instance ID one tier below the device's
// (the interface's function is a child of the device's node on the platform;
// here it takes the device's place on its port, as one function per device).
#pragma once

#include <span>

#include "platform/usb/device_identity.h"

namespace usb {

DeviceIdentity interfaceIdentity(const DeviceIdentity& device, const USB_DEVICE_DESCRIPTOR& descriptor,
                                 std::span<const UCHAR> configuration, UCHAR interfaceNumber);

}  // namespace usb
