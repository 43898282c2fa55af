/*
 * Turns descriptor tables into the bytes a device answers with. buildConfigurationDescriptor walks
 * interfaces and their alternate settings, appendInterface writes each interface descriptor with
 * its class descriptors and endpoints, and the header is filled last once the total length is
 * known. String and language tables share one builder.
 */
#include "devices/descriptor_tables.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/core/le.h"

namespace devices {

namespace {

// The most UTF-16 units (or language IDs) one descriptor carries: bLength is
// a byte and the two header bytes count too.
constexpr size_t kMaxStringUnits = (255 - 2) / 2;

void appendBytes(std::vector<UCHAR>& out, std::span<const UCHAR> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void appendInterface(std::vector<UCHAR>& out, UCHAR number, const AlternateSettingDescription& alternate) {
    // bNumEndpoints counts only this alternate setting's endpoints.
    const UCHAR header[] = {sizeof(USB_INTERFACE_DESCRIPTOR),
                            USB_INTERFACE_DESCRIPTOR_TYPE,
                            number,
                            alternate.alternateSetting,
                            UCHAR(alternate.endpoints.size()),
                            alternate.interfaceClass,
                            alternate.interfaceSubClass,
                            alternate.interfaceProtocol,
                            alternate.iInterface};
    appendBytes(out, header);
    // Class descriptors sit between the interface descriptor and its first endpoint, copied as
    // given.
    for (const auto& descriptor : alternate.classDescriptors) appendBytes(out, descriptor);
    for (const auto& endpoint : alternate.endpoints) {
        UCHAR bytes[sizeof(USB_ENDPOINT_DESCRIPTOR)];
        // Each endpoint is built in a local record-sized buffer, multi-byte fields little-endian,
        // then appended with its own class descriptors right after it.
        core::LeWriter(bytes)
            .write<UCHAR>(sizeof(USB_ENDPOINT_DESCRIPTOR))
            .write<UCHAR>(USB_ENDPOINT_DESCRIPTOR_TYPE)
            .write<UCHAR>(endpoint.address)
            .write<UCHAR>(UCHAR(endpoint.type))
            .write<USHORT>(endpoint.maxPacketSize)
            .write<UCHAR>(endpoint.interval);
        appendBytes(out, bytes);
        for (const auto& descriptor : endpoint.classDescriptors) appendBytes(out, descriptor);
    }
}

}  // namespace

const InterfaceDescription* ConfigurationDescription::findInterface(UCHAR number) const {
    // The first interface with this number wins; nullptr when none has it.
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.number == number; });
    return it == interfaces.end() ? nullptr : &*it;
}

const AlternateSettingDescription* ConfigurationDescription::findAlternate(UCHAR interface, UCHAR alternate) const {
    const auto* found = findInterface(interface);
    // nullptr when either the interface or its alternate setting is missing.
    if (!found) return nullptr;
    auto it = std::find_if(found->alternates.begin(), found->alternates.end(),
                           [&](const auto& a) { return a.alternateSetting == alternate; });
    return it == found->alternates.end() ? nullptr : &*it;
}

USB_DEVICE_DESCRIPTOR makeDeviceDescriptor(const DeviceIdentity& identity) {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = identity.bcdUSB;
    d.bDeviceClass = identity.deviceClass;
    d.bDeviceSubClass = identity.deviceSubClass;
    d.bDeviceProtocol = identity.deviceProtocol;
    d.bMaxPacketSize0 = identity.maxPacketSize0;
    d.idVendor = identity.idVendor;
    d.idProduct = identity.idProduct;
    d.bcdDevice = identity.bcdDevice;
    d.iManufacturer = identity.iManufacturer;
    d.iProduct = identity.iProduct;
    d.iSerialNumber = identity.iSerialNumber;
    // Always one configuration, matching the single ConfigurationDescription a model carries.
    d.bNumConfigurations = 1;
    return d;
}

USB_DEVICE_QUALIFIER_DESCRIPTOR makeQualifier(const USB_DEVICE_DESCRIPTOR& device) {
    USB_DEVICE_QUALIFIER_DESCRIPTOR q{};
    q.bLength = sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR);
    q.bDescriptorType = USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE;
    q.bcdUSB = device.bcdUSB;
    q.bDeviceClass = device.bDeviceClass;
    q.bDeviceSubClass = device.bDeviceSubClass;
    q.bDeviceProtocol = device.bDeviceProtocol;
    q.bMaxPacketSize0 = device.bMaxPacketSize0;
    q.bNumConfigurations = device.bNumConfigurations;
    return q;
}

std::vector<UCHAR> buildConfigurationDescriptor(const ConfigurationDescription& configuration) {
    // The header's bytes are reserved first and overwritten at the end, when wTotalLength is
    // known.
    std::vector<UCHAR> out(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // A set, so an interface with several alternate settings, or listed twice under one number,
    // counts once in bNumInterfaces.
    std::set<UCHAR> interfaceNumbers;
    for (const auto& interface : configuration.interfaces) {
        interfaceNumbers.insert(interface.number);
        for (const auto& alternate : interface.alternates) appendInterface(out, interface.number, alternate);
    }
    if (out.size() > 0xFFFF) throw std::length_error("configuration descriptor longer than wTotalLength can say");
    // Example: one interface with four alternate settings, no endpoints and one 9-byte class
    // descriptor totals 9 + 4 × 9 + 9 = 54 bytes.
    core::LeWriter(out)
        .write<UCHAR>(sizeof(USB_CONFIGURATION_DESCRIPTOR))
        .write<UCHAR>(USB_CONFIGURATION_DESCRIPTOR_TYPE)
        .write<USHORT>(USHORT(out.size()))
        .write<UCHAR>(UCHAR(interfaceNumbers.size()))
        .write<UCHAR>(configuration.configurationValue)
        .write<UCHAR>(configuration.iConfiguration)
        .write<UCHAR>(configuration.bmAttributes)
        .write<UCHAR>(configuration.maxPower);
    return out;
}

std::vector<UCHAR> buildStringDescriptor(std::u16string_view text) {
    size_t units = std::min(text.size(), kMaxStringUnits);
    // Length is 2 + 2 × units: "AB" gives 6 bytes, the length, the type, then 'A', 0, 'B', 0; an
    // empty string gives just the 2-byte header.
    std::vector<UCHAR> out(2 + 2 * units);
    out[0] = UCHAR(out.size());
    out[1] = USB_STRING_DESCRIPTOR_TYPE;
    // Units are copied as they are, so a surrogate pair can be split at the 126-unit cut.
    for (size_t i = 0; i < units; ++i) core::storeLe<USHORT>(out.data() + 2 + 2 * i, USHORT(text[i]));
    return out;
}

std::vector<UCHAR> buildLanguageTable(std::span<const USHORT> languages) {
    // Language IDs become UTF-16 units in the string layout: the one ID 0x0409 gives 04 03 09 04.
    std::u16string units(languages.begin(), languages.begin() + std::min(languages.size(), kMaxStringUnits));
    return buildStringDescriptor(units);
}

}  // namespace devices
