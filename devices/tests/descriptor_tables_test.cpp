// Descriptors built from tables, byte for byte, and the malformed variants
// made from them.
#include <gtest/gtest.h>

#include "devices/class_descriptors.h"
#include "devices/descriptor_tables.h"
#include "devices/malformed_configuration.h"

using namespace devices;

namespace {

// A vendor interface with two bulk endpoints, and a DFU-style interface with
// two alternate settings, the second with an interrupt endpoint carrying a
// class descriptor of its own.
ConfigurationDescription twoInterfaces() {
    ConfigurationDescription c;
    AlternateSettingDescription vendor;
    // Each endpoint is given as address, type, maximum packet size, interval and its own class
    // descriptors; bit 7 of the address marks 0x81 as IN and 0x02 as OUT. The vendor alternate
    // keeps its defaults, which the expected bytes show as class 0xFF with subclass, protocol and
    // string all 0.
    vendor.endpoints = {{0x81, usb::EndpointType::Bulk, 512, 0, {}}, {0x02, usb::EndpointType::Bulk, 512, 0, {}}};
    AlternateSettingDescription dfu0;
    dfu0.interfaceClass = 0xFE;
    dfu0.interfaceSubClass = 1;
    dfu0.interfaceProtocol = 2;
    dfu0.iInterface = 4;
    // With default options this yields the nine bytes of the DFU functional line in the expected
    // table.
    dfu0.classDescriptors = {dfuFunctionalDescriptor({})};
    // The copy carries class, subclass and protocol over to alternate 1; clearing its class
    // descriptors leaves the functional descriptor on alternate 0 alone.
    AlternateSettingDescription dfu1 = dfu0;
    dfu1.alternateSetting = 1;
    dfu1.iInterface = 5;
    dfu1.classDescriptors.clear();
    // The endpoint's class descriptor bytes are placed right after its 7-byte endpoint descriptor,
    // so they must start with their own length, here 3.
    dfu1.endpoints = {{0x83, usb::EndpointType::Interrupt, 64, 10, {{0x03, 0x25, 0x07}}}};
    // bNumInterfaces counts these two interface entries, not the three alternates.
    c.interfaces = {InterfaceDescription{0, {vendor}}, InterfaceDescription{1, {dfu0, dfu1}}};
    return c;
}

}  // namespace

TEST(DescriptorTables, ConfigurationIsByteExactWithComputedCounts) {
    // wTotalLength is the sum of every bLength: 9+9+7+7+9+9+9+7+3 = 69 (0x45). Each bNumEndpoints
    // is counted per alternate: 2, 0 and 1.
    const std::vector<UCHAR> expected = {
        0x09, 0x02, 0x45, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration: 69 bytes, 2 interfaces
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN, 512
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT, 512
        0x09, 0x04, 0x01, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04,  // interface 1, alternate 0
        0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01,  // DFU functional
        0x09, 0x04, 0x01, 0x01, 0x01, 0xFE, 0x01, 0x02, 0x05,  // interface 1, alternate 1
        0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x0A,              // interrupt IN, 64, every 10
        0x03, 0x25, 0x07,                                      // the endpoint's class descriptor
    };
    EXPECT_EQ(buildConfigurationDescriptor(twoInterfaces()), expected);
}

TEST(DescriptorTables, FindsInterfacesAndAlternates) {
    auto c = twoInterfaces();
    EXPECT_NE(c.findAlternate(1, 1), nullptr);
    // findAlternate takes the interface number then the alternate setting and gives nullptr when
    // either is absent.
    EXPECT_EQ(c.findAlternate(1, 2), nullptr);
    EXPECT_EQ(c.findAlternate(2, 0), nullptr);
    EXPECT_EQ(c.findInterface(0)->alternates.size(), 1u);
}

TEST(DescriptorTables, StringsAreUtf16AndCutAtWhatOneDescriptorHolds) {
    // 'é' is the single UTF-16 unit 0x00E9, stored low byte first; bLength is 2 header bytes plus
    // 2 per unit, so 6 here and 2 for an empty string.
    EXPECT_EQ(buildStringDescriptor(u"Aé"), (std::vector<UCHAR>{6, 3, 'A', 0, 0xE9, 0}));
    EXPECT_EQ(buildStringDescriptor(u""), (std::vector<UCHAR>{2, 3}));
    // 200 units would need 402 bytes; the string is cut to 126 units, 2 + 252 = 254, the largest
    // even length a one-byte bLength holds.
    auto longest = buildStringDescriptor(std::u16string(200, u'x'));
    EXPECT_EQ(longest.size(), 254u);
    EXPECT_EQ(longest[0], 254);
    // The language table is a type-3 descriptor too, each LANGID written low byte first.
    const USHORT languages[] = {0x0409, 0x0407};
    EXPECT_EQ(buildLanguageTable(languages), (std::vector<UCHAR>{6, 3, 0x09, 0x04, 0x07, 0x04}));
}

TEST(DescriptorTables, DeviceQualifierAndClassDescriptors) {
    DeviceIdentity id;
    id.idVendor = 0x3A9C;
    id.idProduct = 0xB363;
    id.bcdDevice = 0x0102;
    id.iSerialNumber = 3;
    auto device = makeDeviceDescriptor(id);
    // Vendor, product and bcdDevice appear low byte first; bcdUSB is 0x0200, maximum packet 0x40,
    // iSerialNumber 3 and one configuration, with the other fields 0.
    EXPECT_EQ(recordBytes(device), (std::vector<UCHAR>{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x9C, 0x3A, 0x63, 0xB3,
                                                       0x02, 0x01, 0, 0, 3, 1}));
    // The qualifier repeats bcdUSB, the class fields, the packet size and the configuration count
    // from the device descriptor, ending with a zero byte.
    EXPECT_EQ(recordBytes(makeQualifier(device)), (std::vector<UCHAR>{0x0A, 0x06, 0x00, 0x02, 0, 0, 0, 0x40, 1, 0}));
    EXPECT_EQ(hidDescriptor(0x0123), (std::vector<UCHAR>{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x23, 0x01}));
    // The four fields land in order, the three 16-bit ones low byte first: 0x1388 becomes 88 13.
    EXPECT_EQ(dfuFunctionalDescriptor({0x09, 0x1388, 0x0400, 0x0110}),
              (std::vector<UCHAR>{9, 0x21, 0x09, 0x88, 0x13, 0x00, 0x04, 0x10, 0x01}));
}

TEST(MalformedConfiguration, WalkStopsAtALengthBelowTwoAndAtTheEnd) {
    auto bytes = buildConfigurationDescriptor(twoInterfaces());
    // Each offset is the previous one plus that descriptor's bLength.
    EXPECT_EQ(descriptorOffsets(bytes), (std::vector<size_t>{0, 9, 18, 25, 32, 41, 50, 59, 66}));
    // A bLength of 0 at offset 18 cannot advance the walk, so 18 is the last offset listed.
    bytes[18] = 0;
    EXPECT_EQ(descriptorOffsets(bytes), (std::vector<size_t>{0, 9, 18}));
    // 18 + 100 passes the 69 bytes, so the walk lists 18 and stops there.
    bytes[18] = 100;  // runs past the end
    EXPECT_EQ(descriptorOffsets(bytes), (std::vector<size_t>{0, 9, 18}));
}

TEST(MalformedConfiguration, EditsProduceTheBytesAHostMustSurvive) {
    const auto good = buildConfigurationDescriptor(twoInterfaces());
    struct Case {
        const char* name;
        std::function<void(ConfigurationBytes&)> edit;
        size_t size;
        USHORT totalLength;
        size_t lengthAt;  // an offset whose bLength the case sets
        UCHAR length;
    };
    // The index given to setLength and truncateDescriptor counts descriptors in walk order: 2 is
    // offset 18, 1 is offset 9, 6 is offset 50. Truncating descriptor 6 to 5 bytes keeps 50 + 5 =
    // 55 bytes and updates wTotalLength; setTotalLength alters only the header field.
    const Case cases[] = {
        {"endpoint bLength 0", [](auto& c) { c.setLength(2, 0); }, 69, 69, 18, 0},
        {"interface bLength 1", [](auto& c) { c.setLength(1, 1); }, 69, 69, 9, 1},
        // The last interface descriptor loses its tail; it still claims 9 bytes.
        {"truncated interface", [](auto& c) { c.truncateDescriptor(6, 5); }, 55, 55, 50, 9},
        {"truncated and consistent", [](auto& c) { c.truncateDescriptor(6, 5).setLength(6, 5); }, 55, 55, 50, 5},
        {"total length beyond the bytes", [](auto& c) { c.setTotalLength(200); }, 69, 200, 0, 9},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ConfigurationBytes c(good);
        k.edit(c);
        const auto& bytes = c.bytes();
        ASSERT_EQ(bytes.size(), k.size);
        // wTotalLength is read low byte first from bytes 2 and 3.
        EXPECT_EQ(bytes[2] | bytes[3] << 8, k.totalLength);
        EXPECT_EQ(bytes[k.lengthAt], k.length);
        // Bytes 4 to 8 of the configuration header stay as built under every edit.
        EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.begin() + 9, good.begin() + 4));
    }
    ConfigurationBytes c(good);
    // Only descriptors 0 to 8 exist, so index 9 throws.
    EXPECT_THROW(c.setLength(9, 0), std::out_of_range);
}
