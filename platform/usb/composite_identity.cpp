/*
 * Derives the Plug and Play identity of one interface's function from its device's identity. The
 * hardware IDs gain "&MI_xx", and the compatible IDs come from alternate setting 0 of that
 * interface. The instance ID sits one tier below the device's, with a 32-bit FNV-1a hash of the
 * device's whole instance ID.
 */
#include "platform/usb/composite_identity.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "platform/usb/configuration.h"

namespace usb {

DeviceIdentity interfaceIdentity(const DeviceIdentity& device, const USB_DEVICE_DESCRIPTOR& descriptor,
                                 std::span<const UCHAR> configuration, UCHAR interfaceNumber) {
    DeviceIdentity identity = device;
    const std::string function =
        fmt::format("USB\\VID_{:04X}&PID_{:04X}&MI_{:02X}", descriptor.idVendor, descriptor.idProduct, interfaceNumber);
    identity.hardwareIds = {fmt::format("USB\\VID_{:04X}&PID_{:04X}&REV_{:04X}&MI_{:02X}", descriptor.idVendor,
                                        descriptor.idProduct, descriptor.bcdDevice, interfaceNumber),
                            function};
    // Compatible IDs stay empty when the configuration does not parse or has no alternate setting
    // 0 for this interface.
    identity.compatibleIds.clear();
    if (auto parsed = parseConfiguration(configuration)) {
        for (const InterfaceInfo& info : parsed->interfaces) {
            if (info.number != interfaceNumber || info.alternateSetting != 0) continue;
            const std::string cls = fmt::format("USB\\Class_{:02X}", info.interfaceClass);
            const std::string sub = fmt::format("{}&SubClass_{:02X}", cls, info.subClass);
            identity.compatibleIds = {fmt::format("{}&Prot_{:02X}", sub, info.protocol), sub, cls};
            break;
        }
    }
    // "USB\VID_..&PID_..\<tier>&<hash>&0&<port>" becomes
    // "USB\VID_..&PID_..&MI_xx\<tier + 1>&<hash of the device's instance ID>&0&<interface as 4 digits>",
    // so functions of devices on different ports differ.
    std::uint32_t hash = 2166136261u;
    // FNV-1a over every byte, so the same device instance ID always yields the same hash.
    for (char c : device.instanceId) {
        hash ^= UCHAR(c);
        hash *= 16777619u;
    }
    const auto slash = device.instanceId.rfind('\\');
    const auto amp = device.instanceId.find('&', slash == std::string::npos ? 0 : slash);
    // Tier is the number between the last backslash and the next '&': "...\6&ABCD&0&2" gives 6, so
    // the function gets 7; without that shape it stays 5, and a non-numeric field reads as 0.
    int tier = 5;
    if (slash != std::string::npos && amp != std::string::npos && amp > slash + 1) {
        tier = std::atoi(device.instanceId.substr(slash + 1, amp - slash - 1).c_str());
    }
    // The interface number is written in decimal padded to four digits: interface 1 becomes
    // "0001".
    identity.instanceId = fmt::format("{}\\{}&{:08X}&0&{:04}", function, tier + 1, hash, interfaceNumber);
    return identity;
}

}  // namespace usb
