// A device's descriptors written as tables, and the bytes the device sends
// for them. A model describes its configuration once (interfaces, alternate
// settings, endpoints, class-specific descriptors) and the same table serves
// both the byte-exact configuration descriptor and the device's own idea of
// which interfaces and endpoints exist.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/device_model.h"

namespace devices {

struct EndpointDescription {
    UCHAR address = 0;  // bit 7 set for IN
    usb::EndpointType type = usb::EndpointType::Bulk;
    USHORT maxPacketSize = 64;
    UCHAR interval = 0;
    // Class-specific descriptors that follow this endpoint's descriptor,
    // each given whole (bLength and bDescriptorType included).
    std::vector<std::vector<UCHAR>> classDescriptors;
};

struct AlternateSettingDescription {
    UCHAR alternateSetting = 0;
    UCHAR interfaceClass = 0xFF;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
    UCHAR iInterface = 0;
    // Class-specific descriptors between the interface descriptor and its
    // endpoints (a HID descriptor, a DFU functional descriptor), each whole.
    std::vector<std::vector<UCHAR>> classDescriptors;
    std::vector<EndpointDescription> endpoints;
};

struct InterfaceDescription {
    UCHAR number = 0;
    // Alternate setting 0 first; the order is the order on the wire.
    std::vector<AlternateSettingDescription> alternates;
};

struct ConfigurationDescription {
    UCHAR configurationValue = 1;
    UCHAR iConfiguration = 0;
    UCHAR bmAttributes = 0x80;  // bit 7 always set; bit 6 self-powered; bit 5 remote wakeup
    UCHAR maxPower = 50;        // in 2 mA units
    std::vector<InterfaceDescription> interfaces;

    const InterfaceDescription* findInterface(UCHAR number) const;
    const AlternateSettingDescription* findAlternate(UCHAR interface, UCHAR alternate) const;
};

// Everything a device tells the host about itself.
struct DeviceDescription {
    USB_DEVICE_DESCRIPTOR device{};
    ConfigurationDescription configuration;
    // The language table at string index 0.
    std::vector<USHORT> languages{0x0409};
    // Strings by index (1..255).
    std::map<UCHAR, std::u16string> strings;
    // Answered only when set (a high-speed capable device has one).
    std::optional<USB_DEVICE_QUALIFIER_DESCRIPTOR> qualifier;
};

struct DeviceIdentity {
    USHORT idVendor = 0;
    USHORT idProduct = 0;
    USHORT bcdDevice = 0x0100;
    USHORT bcdUSB = 0x0200;
    UCHAR deviceClass = 0;
    UCHAR deviceSubClass = 0;
    UCHAR deviceProtocol = 0;
    UCHAR maxPacketSize0 = 64;
    UCHAR iManufacturer = 0;
    UCHAR iProduct = 0;
    UCHAR iSerialNumber = 0;
};

// A device descriptor with its length, type and one configuration filled in.
USB_DEVICE_DESCRIPTOR makeDeviceDescriptor(const DeviceIdentity& identity);
// The qualifier a device with this descriptor reports for its other speed.
USB_DEVICE_QUALIFIER_DESCRIPTOR makeQualifier(const USB_DEVICE_DESCRIPTOR& device);

// The whole configuration descriptor: configuration, then per interface and
// alternate setting the interface descriptor, its class descriptors, its
// endpoints (each followed by its class descriptors). bNumInterfaces counts
// distinct interfaces, bNumEndpoints each alternate's endpoints, and
// wTotalLength the bytes produced. Throws std::length_error past 65535 bytes.
std::vector<UCHAR> buildConfigurationDescriptor(const ConfigurationDescription& configuration);

// A string descriptor; strings longer than the 126 units a descriptor can
// carry are cut there.
std::vector<UCHAR> buildStringDescriptor(std::u16string_view text);
// String descriptor 0: the supported language IDs (at most 126).
std::vector<UCHAR> buildLanguageTable(std::span<const USHORT> languages);

template <typename Record>
std::vector<UCHAR> recordBytes(const Record& record) {
    auto* first = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(first, first + sizeof(Record));
}

}  // namespace devices
