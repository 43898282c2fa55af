// Segment discovery: the address parse as a table, and the four segments
// read from the chip's interface strings, including strings that are too
// long, empty or missing, and a short interface descriptor.
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"
#include "devices/descriptor_tables.h"
#include "devices/malformed_configuration.h"

namespace {

using namespace peldfu;

ULONG parse(std::u16string_view text) { return ParseSegmentAddress(text.data(), ULONG(text.size())); }

TEST(SegmentAddress, OnlyTheHexNumberBetweenTheFirstTwoSlashesCounts) {
    const std::vector<std::pair<std::u16string, ULONG>> cases = {
        {u"@Internal Flash  /0x08000000/128*0002Kg", 0x08000000},
        {u"@Option Bytes  /0x1FFFF800/01*016 e", 0x1FFFF800},
        {u"@OTP /0x1fff7800/01*512 e", 0x1FFF7800},
        {u"@Flash /  0x0800C000 /4*16Kg", 0x0800C000},  // text before the 0x is skipped
        {u"@Flash /0x08000000", 0},                       // one slash only
        {u"@Flash 0x08000000", 0},                        // no slash
        {u"@Flash /08000000/128*0002Kg", 0},              // no 0x
        {u"@Flash /08000000/0x10", 0},                    // 0x only after the second slash
        {u"@Flash /0xZZ/1*1Ka", 0},                       // no hexadecimal digit
        {u"@Flash /0x/1*1Ka", 0},
        {u"@Flash /0x0800G000/1*1Ka", 0x0800},           // the number ends at the first other unit
        {u"@Flash /0x123456789/1*1Ka", 0x23456789},       // more than 8 digits wrap as 32 bits do
        {u"", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse(text), expected) << core::toUtf8(text);
    }
    // The parse stops at a NUL and at the count it is given.
    const std::u16string withNul = std::u16string(u"@F /0x10") + u'\0' + u"/";
    EXPECT_EQ(parse(withNul), 0u);
    const std::u16string full = u"@F /0x10/";
    EXPECT_EQ(ParseSegmentAddress(full.data(), 8), 0u);
}

class DfuSeSegments : public dfut::DfuFixture {
protected:
    std::u16string kept(WDFDEVICE device, ULONG segment) {
        return std::u16string(fdo(device)->segmentString[segment - 1]);
    }
};

TEST_F(DfuSeSegments, TheFourSegmentsComeFromTheirAlternateSettings) {
    devices::DfuSeBootloaderOptions options;
    options.interfaceNumber = 2;
    settings().discoverSegments = false;
    WDFDEVICE device = plug(options);
    ASSERT_NE(device, nullptr);
    // Segment 2 is alternate setting 2 (the OTP area), segment 3 alternate 1.
    EXPECT_EQ(GetSegmentBaseAddress(device, 1), 0x08000000u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 2), 0x1FFF7800u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 3), 0x1FFFF800u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 4), 0xFFFF0000u);
    EXPECT_EQ(kept(device, 1), u"@Internal Flash  /0x08000000/128*0002Kg");
    EXPECT_EQ(kept(device, 2), u"@OTP Memory /0x1FFF7800/01*512 e");
    EXPECT_EQ(kept(device, 3), u"@Option Bytes  /0x1FFFF800/01*016 e");
    chip->clearRecord();
    EXPECT_EQ(GetSegmentBaseAddress(device, 0), 0u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 5), 0u);
    EXPECT_EQ(chip->transfers(devices::Match::control()).size(), 0u);
    // The strings were asked for in English, index 4 + alternate setting.
    chip->clearRecord();
    EXPECT_EQ(GetSegmentBaseAddress(device, 3), 0x1FFFF800u);
    const auto reads = chip->transfers(devices::Match::standard(USB_REQUEST_GET_DESCRIPTOR));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].transfer.setup.wValue, 0x0300 | (devices::DfuSeBootloaderDevice::kFirstSegmentString + 1));
    EXPECT_EQ(reads[0].transfer.setup.wIndex, 0x0409u);
    EXPECT_EQ(reads[0].transfer.setup.wLength, kSegmentStringFetchBytes);
}

TEST_F(DfuSeSegments, ALongStringIsKeptAs127UnitsAndANul) {
    settings().discoverSegments = false;
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    // 200 units behind a header whose length byte cannot say so: the reader
    // goes by the bytes that came.
    std::u16string text = u"@Internal Flash  /0x08000000/";
    text.resize(200, u'x');
    std::vector<UCHAR> raw = {0xFF, 0x03};
    for (char16_t unit : text) {
        raw.push_back(UCHAR(unit));
        raw.push_back(UCHAR(unit >> 8));
    }
    chip->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, devices::DfuSeBootloaderDevice::kFirstSegmentString, raw);
    EXPECT_EQ(GetSegmentBaseAddress(device, 1), 0x08000000u);
    EXPECT_EQ(kept(device, 1), text.substr(0, kSegmentStringUnits - 1));
}

TEST_F(DfuSeSegments, EmptyMissingOrUnparsableStringsGiveNoBase) {
    devices::DfuSeBootloaderOptions options;
    options.segmentStrings[3] = u"@Device Feature 0xFFFF0000";
    settings().discoverSegments = false;
    WDFDEVICE device = plug(options);
    ASSERT_NE(device, nullptr);
    const UCHAR flashString = devices::DfuSeBootloaderDevice::kFirstSegmentString;
    chip->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, flashString, {});
    EXPECT_EQ(GetSegmentBaseAddress(device, 1), 0u);
    EXPECT_EQ(kept(device, 1), u"");
    chip->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, flashString, {0x01});
    EXPECT_EQ(GetSegmentBaseAddress(device, 1), 0u);
    // The string request stalls (OTP, alternate 2).
    chip->addFault(devices::Match::standard(USB_REQUEST_GET_DESCRIPTOR)
                       .withValue(0x0300 | (flashString + 2)),
                   devices::Fault::stall());
    EXPECT_EQ(GetSegmentBaseAddress(device, 2), 0u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 4), 0u);  // no slash
    EXPECT_EQ(GetSegmentBaseAddress(device, 3), 0x1FFFF800u);
}

// Alternate setting 2's interface descriptor is one byte short: it does not
// count, so segment 2 has no base and its iInterface is never read.
TEST_F(DfuSeSegments, AShortInterfaceDescriptorDoesNotMatch) {
    devices::DfuSeBootloaderOptions options;
    auto model = std::make_shared<devices::DfuSeBootloaderDevice>(options);
    std::vector<UCHAR> bytes = model->configurationDescriptor();
    const auto offsets = devices::descriptorOffsets(bytes);
    size_t alternate2 = 0;
    for (size_t offset : offsets) {
        if (bytes[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[offset + 3] == 2) alternate2 = offset;
    }
    ASSERT_NE(alternate2, 0u);
    bytes.erase(bytes.begin() + alternate2 + 8);  // iInterface goes
    bytes[alternate2] = 8;
    bytes[2] = UCHAR(bytes.size());
    bytes[3] = UCHAR(bytes.size() >> 8);
    model->setConfigurationBytes(bytes);
    settings().discoverSegments = false;
    WDFDEVICE device = plugModel(model);
    ASSERT_NE(device, nullptr);
    chip->clearRecord();
    EXPECT_EQ(GetSegmentBaseAddress(device, 2), 0u);
    EXPECT_EQ(chip->transfers(devices::Match::control()).size(), 0u);
    EXPECT_EQ(GetSegmentBaseAddress(device, 3), 0x1FFFF800u);
}

}  // namespace
