/*
 * Maps a device's hardware-ID strings to a product identity through a fixed row table, and turns
 * product codes into other codes and settings. LookupProductFromHardwareIds splits the
 * multi-string and hands each string to MatchHardwareId, which walks the rows in order. The refine
 * functions replace the wheel-base and rim codes by a value the device reports. DefaultGetUsbPipes
 * gives a parameter's starting value from the final code.
 */
#include "PelHidUsbDeviceLower/identity/product_table.h"

#include <array>

namespace pelhid {

namespace {

// Matching is by substring, so order decides: the B6FF rows with a revision come before the plain
// B6FF row, which would otherwise win for every B6FF string. For "USB\VID_3A9C&PID_B6FF&REV_2001"
// no earlier row text occurs and the 2000 row fails. The 2001 row gives code 34, product 0xB6FF
// and revision 0x2001.
constexpr std::array<ProductRow, 25> kRows{{
    {u"B371", 4, 0xB371, 0},
    {u"B370", 7, 0xB370, 0},
    {u"B678", 5, 0xB678, 0},
    {u"B679", 5, 0xB679, 0},
    {u"0405", 8, 0x0405, 0},
    {u"0406", 8, 0x0406, 0},
    {u"0407", 9, 0x0407, 0},
    {u"0408", 9, 0x0408, 0},
    {u"B10A", 10, 0xB10A, 0},
    {u"B696", 12, 0xB696, 0},
    {u"B69E", 24, 0xB69E, 0},
    {u"B684", 23, 0xB684, 0},
    {u"B67F", 26, 0xB67F, 0},
    {u"040A", 16, 0x040A, 0},
    {u"040B", 16, 0x040B, 0},
    {u"0412", 21, 0x0412, 0},
    {u"0413", 28, 0x0413, 0},
    {u"0415", 29, 0x0415, 0},
    {u"B6FF&REV_2000", 31, 0xB6FF, 0x2000},
    {u"B6FF&REV_2001", 34, 0xB6FF, 0x2001},
    {u"B6FF&REV_2002", 30, 0xB6FF, 0x2002},
    {u"B6FF", 33, 0xB6FF, 0},
    {u"0416", 35, 0x0416, 0},
    {u"0417", 35, 0x0417, 0},
    {u"0418", 38, 0x0418, 0},
}};

// The longest row text, "B6FF&REV_2001", is 13 units, so its lower-case copy fits.
constexpr std::size_t kMaxText = 16;

// The lower-case form of an upper-case row text, into `out`.
std::u16string_view lowerCase(std::u16string_view text, char16_t (&out)[kMaxText]) {
    std::size_t n = 0;
    for (char16_t c : text) out[n++] = (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
    return {out, n};
}

bool contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

}  // namespace

std::span<const ProductRow> productTable() { return kRows; }

std::optional<ProductIdentity> MatchHardwareId(std::u16string_view hardwareId) {
    // Both cases are tested once up front. A row's text is then tried only in the case or cases in
    // which the vendor digits were found.
    const bool upperVendor = contains(hardwareId, u"3A9C");
    const bool lowerVendor = contains(hardwareId, u"3a9c");
    if (!upperVendor && !lowerVendor) return std::nullopt;
    for (const ProductRow& row : kRows) {
        char16_t lower[kMaxText];
        if ((upperVendor && contains(hardwareId, row.productText)) ||
            (lowerVendor && contains(hardwareId, lowerCase(row.productText, lower)))) {
            return ProductIdentity{row.productCode, kVendorId, row.productId, row.revision};
        }
    }
    return std::nullopt;
}

NTSTATUS LookupProductFromHardwareIds(PCWSTR multiString, std::size_t units, ProductIdentity* identity) {
    if (multiString == nullptr || identity == nullptr) return STATUS_UNSUCCESSFUL;
    std::size_t at = 0;
    while (at < units) {
        std::size_t length = 0;
        while (at + length < units && multiString[at + length] != 0) ++length;
        if (length < 2) break;  // the empty string that ends the list
        if (auto match = MatchHardwareId({multiString + at, length})) {
            *identity = *match;
            return STATUS_SUCCESS;
        }
        // Steps past the string and its terminating NUL to the next string.
        at += length + 1;
    }
    return STATUS_UNSUCCESSFUL;
}

ULONG RefineWheelBaseProductCode(UCHAR wheelType) {
    switch (wheelType) {
        case 5: return 23;
        case 8: return 13;
        case 9: return 18;
        case 10: return 14;
        case 11: return 19;
        case 12: return 24;
        case 13: return 25;
        default: return kProductCodeWheelBase;
    }
}

// 0x2000, 0x2001 and 0x2002 give the same codes as the table's revision rows for product 0xB6FF. A
// device matched by the plain B6FF row (33) ends where its revision row would have led.
ULONG RefineRimProductCode(USHORT bcdDevice) {
    switch (bcdDevice) {
        case 0x2000: return 31;
        case 0x2001: return 34;
        case 0x2002: return 30;
        default: return kProductCodeUnknownRim;
    }
}

ULONG DefaultGetUsbPipes(ULONG productCode) {
    switch (productCode) {
        case 5: case 12: case 23: case 24: case 26: return 1;
        default: return 0;
    }
}

}  // namespace pelhid
