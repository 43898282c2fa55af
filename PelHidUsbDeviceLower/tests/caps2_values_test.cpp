// The filter's DEVICE_CAPS2 values for every product code (both product IDs
// where a code has two), byte for byte at their offsets, against the
// product table as the driver's documentation gives it.
#include "PelHidUsbDeviceLower/identity/caps2_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using pelhid::caps2Table;

namespace {

constexpr ULONG kPid = 0;      // the descriptor's idProduct
constexpr USHORT kByBcd = 0xFFFF;  // 3296 follows bcdDevice

// Each row holds the expected values at fixed byte offsets of DEVICE_CAPS2 for one product code,
// or for one product ID where a code has two. A productId of 0 means the ID is taken from
// kProductIdOf.
struct GoldenRow {
    ULONG code;
    USHORT productId;
    const char* reportSizes;
    UCHAR featureSize;
    const char* guid;  // "" none
    ULONG appProductId;
    UCHAR eepromPresent;
    ULONG serialBytes;
    USHORT field3296;
    ULONG flashSize;
    ULONG secondProductId;
};

const GoldenRow kGolden[] = {
    {4, 0, "0x40 0x00", 0x40, "{36AC8CEA-BC05-246F-EE56-DE116202AEF4}", kPid, 1, 8, 1, 0xF800, 0},
    {5, 0, "0x40 0x00", 0x40, "{DFBD584C-576B-8276-F230-23D2C85463E4}", kPid, 1, 6, 1, 0x7C00, 0xB679},
    {7, 0, "0x40 0x00", 0x40, "{ED0304BD-228D-2FE4-6632-8CBC3E4934A2}", kPid, 1, 8, 1, 0xF800, 0},
    {8, 0x0405, "0x40 0x00", 0x40, "{E141F7BC-49D7-8FBE-F4B5-12AFE01CD9E7}", kPid, 1, 8, 1, 0x17800, 0x0405},
    {8, 0x0406, "0x40 0x00", 0x40, "{F653C04E-5276-F8DA-FAA5-73ECBBB0BF16}", kPid, 1, 8, 1, 0x17800, 0x0405},
    {9, 0x0407, "0x40 0x00", 0x40, "{BCAA6DC3-910E-320A-CD6E-5DAD67036C0C}", kPid, 1, 8, 1, 0x1F800, 0x0407},
    {9, 0x0408, "0x40 0x00", 0x40, "{ECB53833-2F49-DD92-8486-8B51F06A5B80}", kPid, 1, 8, 1, 0x1F800, 0x0407},
    {10, 0, "0x40 0x00", 0x40, "{A53B85A4-CB23-0884-1A52-79F1414C1834}", kPid, 1, 8, 1, 0x17800, 0},
    {12, 0, "0x40 0x40", 0x18, "", kPid, 0, 0, 0, 0, 0},
    {13, 0, "0x40 0x40", 0x18, "{492029C9-2159-B0EF-67E9-34307AA362E3}", 0xB69A, 0, 0, 1, 0x3F800, 0},
    {14, 0, "0x40 0x40", 0x18, "{6596F38F-A512-BE7D-51BB-C5AC3E637E97}", 0xB69B, 0, 0, 1, 0x1F800, 0},
    {16, 0x040A, "0x40 0x00", 0x40, "{55F6B3D0-C9B7-F052-A3D9-96834BE959F4}", kPid, 1, 8, 1, 0x40000, 0x040A},
    {16, 0x040B, "0x40 0x00", 0x40, "{21F1187F-845F-05EF-3748-BCB938AF51DD}", kPid, 1, 8, 1, 0x40000, 0x040A},
    {18, 0, "0x40 0x40", 0x18, "{BDFA612C-0411-4826-E251-B9C0545B074E}", 0xB69C, 0, 0, 1, 0x3F800, 0},
    {19, 0, "0x40 0x40", 0x18, "{710D7FEA-2FFA-D035-0BB4-E1411A256254}", 0xB69D, 0, 0, 1, 0x1F800, 0},
    {21, 0, "0x40 0x00", 0x40, "{E6FB55D0-E054-086D-B9E9-FA61FA360F63}", kPid, 1, 8, 1, 0x40000, 0x0412},
    {23, 0, "0x40 0x40", 0x18, "{EFB287ED-1CA2-16EA-B72D-F9AE33023200}", kPid, 0, 0, 0, 0, 0},
    {24, 0, "0x40 0x00", 0x40, "{8D267097-F043-FD6F-228A-085A68FFD83F}", kPid, 1, 8, 0, 0x80000, 0xB69E},
    {25, 0, "0x40 0x40", 0x18, "{F1562397-1178-4584-1733-E0D512C95329}", 0xB6A0, 0, 0, 1, 0x1F800, 0},
    {26, 0, "0x0F 0x0F", 0x18, "{2D105832-C70A-792E-D33C-4946FC9065E9}", kPid, 0, 0, kByBcd, 0x3F800, 0},
    {28, 0, "0x40 0x00", 0x40, "{D109203B-C17E-BD73-A14E-1837E98C7EA6}", kPid, 1, 8, 1, 0x40000, 0x0413},
    {29, 0, "0x40 0x00", 0x40, "{7DE97E2F-6D8C-157F-B511-74FE987AFE65}", kPid, 1, 8, 1, 0x1F000, 0x0415},
    {30, 0, "0x40 0x40", 0x40, "{CE035F23-BAE5-88C2-B350-BBFAE173DE1B}", 0x2002B6FF, 1, 8, 1, 0x3F800, 0},
    {31, 0, "0x40 0x40", 0x40, "{1BF9D792-D253-C09E-AA4C-2796AA0B7090}", 0x2000B6FF, 1, 8, 1, 0x3F800, 0},
    {33, 0, "0x40 0x40", 0x40, "{9F7B8427-D156-43BB-9339-82946547A1F4}", 0xB69F, 1, 8, 1, 1, 0},
    {34, 0, "0x40 0x40", 0x40, "{80ECF952-FB24-AC82-BD5A-72DD762AD8CB}", 0x2001B6FF, 1, 8, 1, 0x3F800, 0},
    {35, 0x0416, "0x40 0x00", 0x40, "{55579166-E352-3824-AE43-F27B5D51452B}", kPid, 1, 8, 1, 0x1F000, 0x0416},
    {35, 0x0417, "0x40 0x00", 0x40, "{34289600-E168-E514-A1BF-9C6CD982DCD9}", kPid, 1, 8, 1, 0x1F000, 0x0416},
    {38, 0, "0x40 0x40", 0x40, "{A0A5F0CF-145D-9B62-80FD-95F180FC1771}", kPid, 0, 0, 1, 0x1F800, 0},
};

// A product ID the code is identified by, for codes with one product.
const std::map<ULONG, USHORT> kProductIdOf = {
    {4, 0xB371}, {5, 0xB678}, {7, 0xB370}, {10, 0xB10A}, {12, 0xB696}, {13, 0xB696}, {14, 0xB696},
    {18, 0xB696}, {19, 0xB696}, {21, 0x0412}, {23, 0xB684}, {24, 0xB69E}, {25, 0xB696}, {26, 0xB67F},
    {28, 0x0413}, {29, 0x0415}, {30, 0xB6FF}, {31, 0xB6FF}, {33, 0xB6FF}, {34, 0xB6FF}, {38, 0x0418},
};

// Copies width bytes from a byte offset of the record into a zeroed 64-bit value, in host byte
// order. Width must stay at most 8, the size of value.
std::uint64_t at(const DEVICE_CAPS2& record, unsigned offset, unsigned width) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, width);
    return value;
}

// Fills only the identity fields the fill routine is given. Everything else stays zero from the
// value-initialisation.
USB_DEVICE_DESCRIPTOR descriptorFor(USHORT productId, USHORT bcdDevice) {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0200;
    d.idVendor = 0x3A9C;
    d.idProduct = productId;
    d.bcdDevice = bcdDevice;
    return d;
}

// Formats two bytes the way the reportSizes column spells them, for example "0x40 0x00". The
// result is nine characters plus the terminator, inside the 16-byte buffer.
std::string hex2(UCHAR a, UCHAR b) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X 0x%02X", a, b);
    return text;
}

// Every row is filled once with bcdDevice 0x0200 and once with 0x0100. Any value that varied with
// bcdDevice, other than field3296, would fail one of the two passes.
TEST(FilterCaps2Values, EveryProductMatchesItsGoldenRow) {
    EXPECT_EQ(std::size(kGolden), caps2Table().size());
    for (const GoldenRow& row : kGolden) {
        for (USHORT bcd : {USHORT(0x0200), USHORT(0x0100)}) {
            // Two-product codes use the row's own ID. Other codes use kProductIdOf, and map::at
            // throws std::out_of_range for a code missing there.
            const USHORT pid = row.productId != 0 ? row.productId : kProductIdOf.at(row.code);
            SCOPED_TRACE(testing::Message() << "code " << row.code << " pid " << std::hex << pid << " bcd " << bcd);
            DEVICE_CAPS2 record{};
            const USB_DEVICE_DESCRIPTOR d = descriptorFor(pid, bcd);
            ASSERT_EQ(pelhid::FillFilterCaps2Values(d, row.code, record), STATUS_SUCCESS);
            EXPECT_EQ(at(record, 1414, 2), 0u);
            EXPECT_EQ(hex2(UCHAR(at(record, 1418, 1)), UCHAR(at(record, 1419, 1))), row.reportSizes);
            EXPECT_EQ(at(record, 1420, 1), row.featureSize);
            // Offset 1421 is expected to be 1 only for code 24. Offset 1422 is expected to be 1
            // only for codes 8, 9 and 10.
            EXPECT_EQ(at(record, 1421, 1), row.code == 24 ? 1u : 0u);
            EXPECT_EQ(at(record, 1422, 1), (row.code == 8 || row.code == 9 || row.code == 10) ? 1u : 0u);
            GUID expected{};
            // An empty guid text leaves expected all zero, so code 12 must have 16 zero bytes at
            // offset 1708.
            if (*row.guid != 0) expected = *core::parseGuid(row.guid);
            EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&record) + 1708, &expected, 16), 0);
            // Example: code 4 is filled with pid 0xB371 and expects 0xB371. Code 30 expects
            // 0x2002B6FF whatever pid is used.
            EXPECT_EQ(at(record, 1780, 4), row.appProductId == kPid ? pid : row.appProductId);
            EXPECT_EQ(at(record, 3088, 1), row.eepromPresent);
            // Offset 3092 holds 3 only for code 35, for both of its product IDs.
            EXPECT_EQ(at(record, 3092, 4), row.code == 35 ? 3u : 0u);
            EXPECT_EQ(at(record, 3096, 4), row.serialBytes);
            EXPECT_EQ(at(record, 3101, 1), 0xFFu);
            EXPECT_EQ(at(record, 3168, 1), 1u);
            // Example: code 26 at bcdDevice 0x0200 expects 1, and at 0x0100 expects 0.
            const unsigned field3296 = row.field3296 == kByBcd ? (bcd == 0x0200 ? 1u : 0u) : row.field3296;
            EXPECT_EQ(at(record, 3296, 2), field3296);
            EXPECT_EQ(at(record, 3308, 4), row.flashSize);
            EXPECT_EQ(at(record, 3344, 4), row.secondProductId);
            // This flag is expected for the four codes with two product IDs, plus code 24.
            const bool flag3355 = row.code == 8 || row.code == 9 || row.code == 16 || row.code == 24 || row.code == 35;
            EXPECT_EQ(at(record, 3355, 1), flag3355 ? 1u : 0u);
            // What the identification read fills starts at zero.
            for (unsigned offset : {3152u, 3236u, 3240u, 3244u, 3280u, 3336u, 3340u}) {
                EXPECT_EQ(at(record, offset, 4), 0u) << "offset " << offset;
            }
            // 3358 is checked as a single byte, unlike the 4-byte fields above.
            EXPECT_EQ(at(record, 3358, 1), 0u);
        }
    }
}

// 0x0409 is neither product of codes 8, 9, 16 or 35, so each fill must fail. The two 8-byte reads
// cover all 16 GUID bytes at 1708, which must stay zero after the refusal.
TEST(FilterCaps2Values, TwoProductCodeWithAnotherProductIdIsRefused) {
    for (ULONG code : {8u, 9u, 16u, 35u}) {
        DEVICE_CAPS2 record{};
        const USB_DEVICE_DESCRIPTOR d = descriptorFor(0x0409, 0x0100);
        EXPECT_EQ(pelhid::FillFilterCaps2Values(d, code, record), STATUS_INVALID_DEVICE_STATE) << code;
        EXPECT_EQ(at(record, 1708, 8), 0u);
        EXPECT_EQ(at(record, 1716, 8), 0u);
    }
}

// Each of these codes is absent from kGolden, whether in a gap between known codes or outside
// their range, and must be rejected as a parameter.
TEST(FilterCaps2Values, UnknownCodeIsInvalidParameter) {
    for (ULONG code : {0u, 1u, 6u, 11u, 32u, 36u, 39u}) {
        DEVICE_CAPS2 record{};
        EXPECT_EQ(pelhid::FillFilterCaps2Values(descriptorFor(0xB371, 0x0100), code, record),
                  STATUS_INVALID_PARAMETER)
            << code;
    }
}

// The GUIDs are the bytes their text gives, even where the text's variant
// nibble is not a standard one.
TEST(FilterCaps2Values, GuidBytesAreTheTextsBytes) {
    DEVICE_CAPS2 record{};
    // Code 8 with its second product ID 0x0406 selects that product's GUID text from kGolden.
    ASSERT_EQ(pelhid::FillFilterCaps2Values(descriptorFor(0x0406, 0x0100), 8, record), STATUS_SUCCESS);
    const unsigned char expected[16] = {0x4E, 0xC0, 0x53, 0xF6, 0x76, 0x52, 0xDA, 0xF8,
                                        0xFA, 0xA5, 0x73, 0xEC, 0xBB, 0xB0, 0xBF, 0x16};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&record) + 1708, expected, 16), 0);
    // The second product ID field holds 0x0405 for either product of code 8, matching both of its
    // rows in kGolden.
    EXPECT_EQ(at(record, 3344, 4), 0x0405u);
}

}  // namespace
