// The report descriptor parser: the lengths and usages applications see
// through HidP_GetCaps, and descriptors from devices that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hid/report_descriptor.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A joystick without report IDs: 2 axes of 16 bits, 12 buttons and 4 bits of
// padding, one output byte, and a 7-byte feature report.
const Bytes kJoystick = {
    0x05, 0x01, 0x09, 0x04, 0xA1, 0x01,                    // Generic Desktop, Joystick, Application
    0x09, 0x30, 0x09, 0x31, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02,  // X, Y: 2 x 16 bits, Input Variable
    0x05, 0x09, 0x19, 0x01, 0x29, 0x0C, 0x75, 0x01, 0x95, 0x0C, 0x81, 0x02,  // buttons 1-12
    0x75, 0x04, 0x95, 0x01, 0x81, 0x01,                    // padding (constant)
    0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02,  // output byte
    0x09, 0x02, 0x75, 0x08, 0x95, 0x07, 0xB1, 0x02,        // feature 7 bytes
    0xC0};

// Two top-level collections with IDs: a joystick (input ID 1, feature IDs
// 0xF1 and 0xF2 of 63 bytes) and a vendor collection (input ID 2 of 8 bytes).
const Bytes kTwoCollections = {
    0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02,
    0x06, 0x00, 0xFF, 0x85, 0xF1, 0x09, 0x01, 0x75, 0x08, 0x95, 0x3F, 0xB1, 0x02,
    0x85, 0xF2, 0x09, 0x02, 0x75, 0x08, 0x95, 0x3F, 0xB1, 0x02, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x10, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x11, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0};

TEST(ReportDescriptor, JoystickWithoutIdsHasLengthsWithTheIdByte) {
    auto parsed = hid::parseReportDescriptor(kJoystick);
    ASSERT_TRUE(parsed.descriptor) << parsed.error;
    ASSERT_EQ(parsed.descriptor->collections.size(), 1u);
    EXPECT_FALSE(parsed.descriptor->usesReportIds);
    HIDP_CAPS caps = parsed.descriptor->collections[0].caps();
    EXPECT_EQ(caps.UsagePage, 0x01);
    EXPECT_EQ(caps.Usage, 0x04);
    EXPECT_EQ(caps.InputReportByteLength, 1 + 4 + 2);  // 32 + 12 + 4 bits
    EXPECT_EQ(caps.OutputReportByteLength, 2);
    EXPECT_EQ(caps.FeatureReportByteLength, 8);
    EXPECT_EQ(caps.NumberInputValueCaps, 1);
    EXPECT_EQ(caps.NumberInputButtonCaps, 1);  // the padding is constant
}

TEST(ReportDescriptor, CollectionsOwnTheirReportIds) {
    auto parsed = hid::parseReportDescriptor(kTwoCollections);
    ASSERT_TRUE(parsed.descriptor) << parsed.error;
    const auto& d = *parsed.descriptor;
    ASSERT_EQ(d.collections.size(), 2u);
    EXPECT_TRUE(d.usesReportIds);
    EXPECT_EQ(d.collections[0].reportIds, (std::vector<UCHAR>{0x01, 0xF1, 0xF2}));
    EXPECT_EQ(d.collections[0].input.byteLength(), 7);
    EXPECT_EQ(d.collections[0].feature.byteLength(), 64);
    EXPECT_EQ(d.collections[1].usagePage, 0xFF00);
    EXPECT_EQ(d.collections[1].usage, 0x10);
    EXPECT_EQ(d.collections[1].input.byteLength(), 9);
    EXPECT_EQ(d.collections[1].feature.byteLength(), 0);
    EXPECT_EQ(d.collectionForReport(2), &d.collections[1]);
    EXPECT_EQ(d.collectionForReport(0xF2), &d.collections[0]);
    EXPECT_EQ(d.collectionForReport(7), nullptr);
}

TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"item cut short", {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x75}},
        {"collection not closed", {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01}},
        {"end without collection", {0xC0}},
        {"report ID 0", {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x00, 0xC0}},
        {"input outside a collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        {"pop without push", {0xB4}},
        {"report too long", {0xA1, 0x01, 0x77, 0xFF, 0xFF, 0x00, 0x00, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02, 0xC0}},
        {"an ID in two collections",
         {0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
          0x01, 0x81, 0x02, 0xC0}},
        {"long item cut short", {0xFE, 0x10, 0x00}},
    };
    for (const Case& c : cases) {
        auto parsed = hid::parseReportDescriptor(c.bytes);
        EXPECT_FALSE(parsed.descriptor) << c.what;
        EXPECT_FALSE(parsed.error.empty()) << c.what;
    }
}

TEST(ReportDescriptor, PreparsedDataCarriesTheCaps) {
    auto parsed = hid::parseReportDescriptor(kTwoCollections);
    ASSERT_TRUE(parsed.descriptor);
    auto block = hid::buildPreparsedData(parsed.descriptor->collections[0]);
    ASSERT_EQ(block.size(), sizeof(HIDP_PREPARSED_DATA_HEADER) + 3);
    HIDP_PREPARSED_DATA_HEADER header;
    std::memcpy(&header, block.data(), sizeof header);
    EXPECT_EQ(header.Signature, kPreparsedSignature);
    EXPECT_EQ(header.Caps.FeatureReportByteLength, 64);
    EXPECT_EQ(block[sizeof header + 2], 0xF2);
}

}  // namespace
