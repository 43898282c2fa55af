// Reading a configuration descriptor: its interfaces (each alternate
// setting) with their endpoints, bounded by wTotalLength and the bytes
// given, never trusting a length field.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/usb/descriptors.h"

namespace usb {

struct EndpointInfo {
    UCHAR address = 0;
    UCHAR attributes = 0;
    USHORT maxPacketSize = 0;
    UCHAR interval = 0;
};

struct InterfaceInfo {
    UCHAR number = 0;
    UCHAR alternateSetting = 0;
    UCHAR interfaceClass = 0;
    UCHAR subClass = 0;
    UCHAR protocol = 0;
    std::vector<EndpointInfo> endpoints;
};

struct ConfigurationInfo {
    UCHAR value = 0;  // bConfigurationValue
    std::vector<InterfaceInfo> interfaces;

    const InterfaceInfo* find(UCHAR number, UCHAR alternateSetting) const;
};

// Null when the bytes are not a configuration descriptor, a descriptor runs
// past the end, or an interface has fewer endpoint descriptors than it says.
std::optional<ConfigurationInfo> parseConfiguration(std::span<const UCHAR> bytes);

}  // namespace usb
