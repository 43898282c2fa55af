// Configuration descriptors as the USB stack reads them: every interface
// and endpoint found must lie within the bytes given.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_machine.h"
#include "platform/usb/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const UCHAR> bytes(data, size);
    const std::optional<usb::ConfigurationInfo> info = usb::parseConfiguration(bytes);
    if (!info) return 0;
    // Each endpoint came from a 7-byte descriptor and each interface from a
    // 9-byte one after the 9-byte configuration descriptor.
    std::size_t least = 9;
    for (const usb::InterfaceInfo& interface : info->interfaces) {
        least += 9 + 7 * interface.endpoints.size();
        if (info->find(interface.number, interface.alternateSetting) == nullptr) {
            fuzz::finding("an interface read is not found again");
        }
    }
    if (least > size) fuzz::finding("more descriptors read than the bytes hold");
    return 0;
}
