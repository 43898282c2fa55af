#include "platform/usb/device_identity.h"

#include <fmt/format.h>

#include "platform/usb/configuration.h"

namespace usb {
namespace {

// The parent-ID part of the instance ID: the real stack derives it from the
// hub's own instance; here from the controller and the ports leading to the
// hub, so it differs between port paths and stays the same for a path.
std::uint32_t hubHash(const USB_TOPOLOGY_ADDRESS& topology, int hubTier) {
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 16777619u;
        }
    };
    mix(topology.PciBusNumber);
    mix(topology.PciDeviceNumber);
    mix(topology.PciFunctionNumber);
    if (hubTier > 0) mix(topology.RootHubPortNumber);
    for (int i = 0; i + 1 < hubTier; ++i) mix(topology.HubPortNumber[i]);
    mix(std::uint32_t(hubTier));
    return hash;
}

}  // namespace

DeviceIdentity identify(const USB_DEVICE_DESCRIPTOR& device, std::span<const UCHAR> configuration,
                        const USB_TOPOLOGY_ADDRESS& topology, int hubTier, ULONG hubNumber, USHORT port) {
    DeviceIdentity identity;
    const std::string deviceId = fmt::format("USB\\VID_{:04X}&PID_{:04X}", device.idVendor, device.idProduct);
    identity.instanceId = fmt::format("{}\\{}&{:08X}&0&{}", deviceId, 5 + hubTier, hubHash(topology, hubTier), port);
    identity.hardwareIds = {fmt::format("{}&REV_{:04X}", deviceId, device.bcdDevice), deviceId};
    if (auto parsed = parseConfiguration(configuration); parsed && !parsed->interfaces.empty()) {
        const InterfaceInfo& first = parsed->interfaces.front();
        const std::string cls = fmt::format("USB\\Class_{:02X}", first.interfaceClass);
        const std::string sub = fmt::format("{}&SubClass_{:02X}", cls, first.subClass);
        identity.compatibleIds = {fmt::format("{}&Prot_{:02X}", sub, first.protocol), sub, cls};
    }
    identity.location = fmt::format("Port_#{:04}.Hub_#{:04}", port, hubNumber);
    identity.address = port;
    return identity;
}

}  // namespace usb
