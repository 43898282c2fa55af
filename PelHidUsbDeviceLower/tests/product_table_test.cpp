// The product lookup from a device's hardware IDs, and the refinements
// prepare-hardware makes from what the device says about itself.
#include "PelHidUsbDeviceLower/identity/product_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelhid::ProductIdentity;

// The hardware-ID multi-string of a device: each string NUL-terminated,
// then an empty one.
std::u16string multiString(const std::vector<std::u16string>& ids) {
    std::u16string all;
    for (const auto& id : ids) {
        all += id;
        all.push_back(0);
    }
    // The final extra NUL is the empty string that ends the list, so an empty vector yields a
    // single NUL.
    all.push_back(0);
    return all;
}

struct LookupCase {
    const char* name;
    std::vector<std::u16string> ids;
    NTSTATUS status;
    ULONG code;
    USHORT productId;
    USHORT revision;
};

// Each row gives the hardware IDs, then the expected status, the product code, the product ID and
// the revision. The revision is nonzero only for the three rim revisions 0x2000 to 0x2002.
const LookupCase kCases[] = {
    {"first row", {u"USB\\VID_3A9C&PID_B371&REV_0100", u"USB\\VID_3A9C&PID_B371"}, STATUS_SUCCESS, 4, 0xB371, 0},
    {"lower case vendor and product", {u"usb\\vid_3a9c&pid_b10a"}, STATUS_SUCCESS, 10, 0xB10A, 0},
    {"upper vendor, lower product", {u"USB\\VID_3A9C&PID_b6ff&REV_2001"}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    {"lower vendor, upper product", {u"USB\\VID_3a9c&PID_B371"}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    {"second string decides", {u"HID\\VID_1234&PID_0001", u"USB\\VID_3A9C&PID_0418"}, STATUS_SUCCESS, 38, 0x0418, 0},
    {"rim revision 2000", {u"USB\\VID_3A9C&PID_B6FF&REV_2000"}, STATUS_SUCCESS, 31, 0xB6FF, 0x2000},
    {"rim revision 2001", {u"USB\\VID_3A9C&PID_B6FF&REV_2001"}, STATUS_SUCCESS, 34, 0xB6FF, 0x2001},
    {"rim revision 2002", {u"USB\\VID_3A9C&PID_B6FF&REV_2002"}, STATUS_SUCCESS, 30, 0xB6FF, 0x2002},
    {"rim other revision", {u"USB\\VID_3A9C&PID_B6FF&REV_2003"}, STATUS_SUCCESS, 33, 0xB6FF, 0},
    {"rim without revision", {u"USB\\VID_3A9C&PID_B6FF"}, STATUS_SUCCESS, 33, 0xB6FF, 0},
    // Plain substring tests in row order: the revision digits hit row 5.
    {"revision digits match an earlier row", {u"USB\\VID_3A9C&PID_B6FF&REV_0405"}, STATUS_SUCCESS, 8, 0x0405, 0},
    {"revision digits before the product's own row", {u"USB\\VID_3A9C&PID_0416&REV_0405"}, STATUS_SUCCESS, 8,
     0x0405, 0},
    {"second product of a pair", {u"USB\\VID_3A9C&PID_040B"}, STATUS_SUCCESS, 16, 0x040B, 0},
    {"other vendor", {u"USB\\VID_0483&PID_B371"}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    {"unknown product", {u"USB\\VID_3A9C&PID_0409"}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    {"empty list", {}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    // A one-character string ends the list: what follows is not looked at.
    {"short string ends the scan", {u"X", u"USB\\VID_3A9C&PID_B371"}, STATUS_UNSUCCESSFUL, 0, 0, 0},
};

TEST(FilterProductLookup, HardwareIdListsGiveTheirProducts) {
    for (const LookupCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::u16string ids = multiString(c.ids);
        // Every field starts at 99, so a failed lookup can be shown to leave the identity
        // unwritten.
        ProductIdentity identity{99, 99, 99, 99};
        // The size counts UTF-16 units including every terminator, which is the length the lookup
        // is allowed to scan.
        EXPECT_EQ(pelhid::LookupProductFromHardwareIds(ids.c_str(), ids.size(), &identity), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(identity.productCode, 99u);  // untouched
            continue;
        }
        EXPECT_EQ(identity.productCode, c.code);
        // Every successful lookup reports vendor 0x3A9C, because only that vendor appears in the
        // matched IDs.
        EXPECT_EQ(identity.vendorId, 0x3A9C);
        EXPECT_EQ(identity.productId, c.productId);
        EXPECT_EQ(identity.revision, c.revision);
    }
}

// Each row's own product text, behind the vendor prefix and with no revision, must lead back to a
// nonzero code that equals the row's code.
TEST(FilterProductLookup, EveryRowIsFoundByItsOwnHardwareId) {
    for (const pelhid::ProductRow& row : pelhid::productTable()) {
        std::u16string id = u"USB\\VID_3A9C&PID_";
        id += row.productText;
        auto match = pelhid::MatchHardwareId(id);
        ASSERT_TRUE(match.has_value());
        EXPECT_NE(match->productCode, 0u);
        // The rows' order decides: "B6FF" alone ends at the catch-all row.
        EXPECT_EQ(match->productCode, row.productCode) << std::string(row.productText.begin(), row.productText.end());
    }
}

TEST(FilterProductLookup, BufferWithoutTerminatorEndsAtItsLength) {
    const std::u16string id = u"USB\\VID_3A9C&PID_B37";  // "B371" cut off
    ProductIdentity identity{};
    // The size excludes the terminator, so the lookup stops at the buffer's end and finds no
    // complete product ID.
    EXPECT_EQ(pelhid::LookupProductFromHardwareIds(id.data(), id.size(), &identity), STATUS_UNSUCCESSFUL);
}

TEST(FilterProductRefinement, WheelTypeAndRimRevisionTables) {
    // Each pair maps a wheel type to a product code. Types with no entry of their own, such as 0,
    // 6, 7, 14 and 0xFF, all give 12.
    const std::pair<UCHAR, ULONG> wheel[] = {{5, 23}, {8, 13}, {9, 18}, {10, 14}, {11, 19}, {12, 24},
                                             {13, 25}, {0, 12}, {6, 12}, {7, 12}, {14, 12}, {0xFF, 12}};
    for (auto [type, code] : wheel) EXPECT_EQ(pelhid::RefineWheelBaseProductCode(type), code) << int(type);
    // Only 0x2000, 0x2001 and 0x2002 get codes of their own. Any other revision, such as 0x2003 or
    // 0x0100, gives 33, the code of the rim row with no revision.
    const std::pair<USHORT, ULONG> rim[] = {{0x2000, 31}, {0x2001, 34}, {0x2002, 30}, {0x2003, 33}, {0x0100, 33}};
    for (auto [bcd, code] : rim) EXPECT_EQ(pelhid::RefineRimProductCode(bcd), code) << bcd;
}

TEST(FilterProductRefinement, GetUsbPipesDefaultsOnlyForTheWheelBases) {
    for (const pelhid::ProductRow& row : pelhid::productTable()) {
        const ULONG c = row.productCode;
        // Only codes 5, 12, 23, 24 and 26 default to recording pipes. That is why code 5 records
        // its pipes without the registry value and code 4 needs GetUsbPipes set to 1.
        const ULONG expected = (c == 5 || c == 12 || c == 23 || c == 24 || c == 26) ? 1 : 0;
        EXPECT_EQ(pelhid::DefaultGetUsbPipes(c), expected) << c;
    }
}

}  // namespace
