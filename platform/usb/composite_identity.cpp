#include "platform/usb/composite_identity.h"

#include <fmt/format.h>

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
    // "USB\VID_..&PID_..&MI_xx\<tier + 1>&<hash>&0&<interface as 4 digits>".
    const auto slash = device.instanceId.rfind('\\');
    const auto amp = device.instanceId.find('&', slash);
    const auto last = device.instanceId.rfind('&');
    if (slash != std::string::npos && amp != std::string::npos && last != std::string::npos && last > amp) {
        const int tier = std::stoi(device.instanceId.substr(slash + 1, amp - slash - 1));
        identity.instanceId = fmt::format("{}\\{}{}{:04}", function, tier + 1,
                                          device.instanceId.substr(amp, last + 1 - amp), interfaceNumber);
    } else {
        identity.instanceId = function + device.instanceId.substr(slash == std::string::npos ? 0 : slash);
    }
    return identity;
}

}  // namespace usb
