// The device's USB topology address and the rule that tells whether two
// addresses belong to one physical device (functions hanging off the same
// hub).
#pragma once

#include "driverutils/device_context.h"

namespace driverutils {

// Zeroes the record and asks the USB stack; 500 ms. PASSIVE_LEVEL.
NTSTATUS GetUsbTopologyAddress(WDFDEVICE device, USB_TOPOLOGY_ADDRESS* address);

// Same PCI bus, device and function; then the deepest hub level L (5 down to
// 1) at which both have a port: the root port and the ports of levels 1 to
// L - 1 must be equal (the level-L ports themselves are not compared). No
// such level: false. Addresses of different depths are compared up to the
// shallower one's level, as the rule is stated.
BOOLEAN DoPassedUsbTopologyAddressesReferToSameDevice(WDFDEVICE device, const USB_TOPOLOGY_ADDRESS* a,
                                                      const USB_TOPOLOGY_ADDRESS* b);

}  // namespace driverutils
