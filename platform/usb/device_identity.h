// The Plug and Play identity the USB stack gives a device: IDs from its
// descriptors, an instance ID unique per port path, its location and address.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/usb/descriptors.h"

namespace usb {

struct DeviceIdentity {
    // "USB\VID_3A9C&PID_B363\5&1A2B3C4D&0&2"
    std::string instanceId;
    // "USB\VID_3A9C&PID_B363&REV_0100", "USB\VID_3A9C&PID_B363"
    std::vector<std::string> hardwareIds;
    // From the first interface: "USB\Class_03&SubClass_00&Prot_00", "USB\Class_03&SubClass_00", "USB\Class_03"
    std::vector<std::string> compatibleIds;
    std::string location;  // "Port_#0002.Hub_#0001"
    ULONG address = 0;     // the port
};

// `topology` is where the device sits; `hubTier` (0: root hub) and
// `hubNumber` describe the hub it is plugged into, `port` its port there.
DeviceIdentity identify(const USB_DEVICE_DESCRIPTOR& device, std::span<const UCHAR> configuration,
                        const USB_TOPOLOGY_ADDRESS& topology, int hubTier, ULONG hubNumber, USHORT port);

}  // namespace usb
