/*
 * Walks the descriptors chained after a configuration header, recording each interface descriptor
 * (every alternate setting) and giving it the endpoint descriptors that follow, until its
 * bNumEndpoints count is used up. Other descriptor types are skipped by their length.
 */
#include "platform/usb/configuration.h"

#include <algorithm>

namespace usb {

const InterfaceInfo* ConfigurationInfo::find(UCHAR number, UCHAR alternateSetting) const {
    for (const InterfaceInfo& each : interfaces) {
        // The first interface with that number and alternate setting wins; nullptr when none
        // matches.
        if (each.number == number && each.alternateSetting == alternateSetting) return &each;
    }
    return nullptr;
}

std::optional<ConfigurationInfo> parseConfiguration(std::span<const UCHAR> bytes) {
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return std::nullopt;
    // bLength must cover the 9-byte header; the walk starts at bLength, so a longer header is
    // skipped whole.
    if (bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return std::nullopt;
    }
    // The walk is bounded by the smaller of wTotalLength and the bytes given: wTotalLength 34 with
    // 20 bytes given stops at 20.
    const std::size_t total = std::min<std::size_t>(bytes.size(), USHORT(bytes[2] | (bytes[3] << 8)));
    ConfigurationInfo info;
    info.value = bytes[5];
    std::size_t expectedEndpoints = 0;
    for (std::size_t offset = bytes[0]; offset < total;) {
        const UCHAR length = bytes[offset];
        // A length below 2 would leave the walk stuck (0) or with no type byte, so it rejects the
        // whole descriptor.
        if (length < 2 || offset + length > total) return std::nullopt;
        const UCHAR type = bytes[offset + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // A new interface arriving while the previous one still expects endpoints rejects the
            // whole descriptor.
            if (length < sizeof(USB_INTERFACE_DESCRIPTOR) || expectedEndpoints != 0) return std::nullopt;
            InterfaceInfo each;
            each.number = bytes[offset + 2];
            each.alternateSetting = bytes[offset + 3];
            expectedEndpoints = bytes[offset + 4];
            each.interfaceClass = bytes[offset + 5];
            each.subClass = bytes[offset + 6];
            each.protocol = bytes[offset + 7];
            info.interfaces.push_back(std::move(each));
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && expectedEndpoints != 0) {
            if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return std::nullopt;
            EndpointInfo endpoint;
            endpoint.address = bytes[offset + 2];
            endpoint.attributes = bytes[offset + 3];
            endpoint.maxPacketSize = USHORT(bytes[offset + 4] | (bytes[offset + 5] << 8));
            endpoint.interval = bytes[offset + 6];
            info.interfaces.back().endpoints.push_back(endpoint);
            --expectedEndpoints;
        }
        offset += length;
    }
    // An interface that ends short of its endpoint count makes the whole descriptor unreadable.
    if (expectedEndpoints != 0) return std::nullopt;
    return info;
}

}  // namespace usb
