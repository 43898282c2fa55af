/*
 * Maps a product code to the filter's DEVICE_CAPS2 values, using the descriptor's idProduct as
 * well for the two-product codes. A constant table holds one row per product. A private lookup
 * finds the row and also reports whether the code appeared at all. FillFilterCaps2Values turns a
 * miss into one of two statuses, or else copies the row into the record and derives a few fields
 * from the code or the descriptor.
 */
#include "PelHidUsbDeviceLower/identity/caps2_values.h"

#include <array>

namespace pelhid {

namespace {

constexpr GUID kNoGuid{};

// Columns follow Caps2Row: code, product ID, report sizes, feature-report size, GUID, application
// product ID, EEPROM flag, serial byte count, 3296, flash size, second product ID. Codes 8, 9, 16
// and 35 have two rows each, one per product ID, and both rows of a code carry its first ID as the
// second product ID (code 8: 0x0405).
constexpr std::array<Caps2Row, 29> kRows{{
    {4, 0, {0x40, 0x00}, 0x40, core::guid("{36AC8CEA-BC05-246F-EE56-DE116202AEF4}"), 0, 1, 8, 1, 0xF800, 0},
    {5, 0, {0x40, 0x00}, 0x40, core::guid("{DFBD584C-576B-8276-F230-23D2C85463E4}"), 0, 1, 6, 1, 0x7C00, 0xB679},
    {7, 0, {0x40, 0x00}, 0x40, core::guid("{ED0304BD-228D-2FE4-6632-8CBC3E4934A2}"), 0, 1, 8, 1, 0xF800, 0},
    {8, 0x0405, {0x40, 0x00}, 0x40, core::guid("{E141F7BC-49D7-8FBE-F4B5-12AFE01CD9E7}"), 0, 1, 8, 1, 0x17800, 0x0405},
    {8, 0x0406, {0x40, 0x00}, 0x40, core::guid("{F653C04E-5276-F8DA-FAA5-73ECBBB0BF16}"), 0, 1, 8, 1, 0x17800, 0x0405},
    {9, 0x0407, {0x40, 0x00}, 0x40, core::guid("{BCAA6DC3-910E-320A-CD6E-5DAD67036C0C}"), 0, 1, 8, 1, 0x1F800, 0x0407},
    {9, 0x0408, {0x40, 0x00}, 0x40, core::guid("{ECB53833-2F49-DD92-8486-8B51F06A5B80}"), 0, 1, 8, 1, 0x1F800, 0x0407},
    {10, 0, {0x40, 0x00}, 0x40, core::guid("{A53B85A4-CB23-0884-1A52-79F1414C1834}"), 0, 1, 8, 1, 0x17800, 0},
    {12, 0, {0x40, 0x40}, 0x18, kNoGuid, 0, 0, 0, 0, 0, 0},
    {13, 0, {0x40, 0x40}, 0x18, core::guid("{492029C9-2159-B0EF-67E9-34307AA362E3}"), 0xB69A, 0, 0, 1, 0x3F800, 0},
    {14, 0, {0x40, 0x40}, 0x18, core::guid("{6596F38F-A512-BE7D-51BB-C5AC3E637E97}"), 0xB69B, 0, 0, 1, 0x1F800, 0},
    {16, 0x040A, {0x40, 0x00}, 0x40, core::guid("{55F6B3D0-C9B7-F052-A3D9-96834BE959F4}"), 0, 1, 8, 1, 0x40000, 0x040A},
    {16, 0x040B, {0x40, 0x00}, 0x40, core::guid("{21F1187F-845F-05EF-3748-BCB938AF51DD}"), 0, 1, 8, 1, 0x40000, 0x040A},
    {18, 0, {0x40, 0x40}, 0x18, core::guid("{BDFA612C-0411-4826-E251-B9C0545B074E}"), 0xB69C, 0, 0, 1, 0x3F800, 0},
    {19, 0, {0x40, 0x40}, 0x18, core::guid("{710D7FEA-2FFA-D035-0BB4-E1411A256254}"), 0xB69D, 0, 0, 1, 0x1F800, 0},
    {21, 0, {0x40, 0x00}, 0x40, core::guid("{E6FB55D0-E054-086D-B9E9-FA61FA360F63}"), 0, 1, 8, 1, 0x40000, 0x0412},
    {23, 0, {0x40, 0x40}, 0x18, core::guid("{EFB287ED-1CA2-16EA-B72D-F9AE33023200}"), 0, 0, 0, 0, 0, 0},
    {24, 0, {0x40, 0x00}, 0x40, core::guid("{8D267097-F043-FD6F-228A-085A68FFD83F}"), 0, 1, 8, 0, 0x80000, 0xB69E},
    {25, 0, {0x40, 0x40}, 0x18, core::guid("{F1562397-1178-4584-1733-E0D512C95329}"), 0xB6A0, 0, 0, 1, 0x1F800, 0},
    {26, 0, {0x0F, 0x0F}, 0x18, core::guid("{2D105832-C70A-792E-D33C-4946FC9065E9}"), 0, 0, 0, kField3296ByBcdDevice, 0x3F800, 0},
    {28, 0, {0x40, 0x00}, 0x40, core::guid("{D109203B-C17E-BD73-A14E-1837E98C7EA6}"), 0, 1, 8, 1, 0x40000, 0x0413},
    {29, 0, {0x40, 0x00}, 0x40, core::guid("{7DE97E2F-6D8C-157F-B511-74FE987AFE65}"), 0, 1, 8, 1, 0x1F000, 0x0415},
    {30, 0, {0x40, 0x40}, 0x40, core::guid("{CE035F23-BAE5-88C2-B350-BBFAE173DE1B}"), 0x2002B6FF, 1, 8, 1, 0x3F800, 0},
    {31, 0, {0x40, 0x40}, 0x40, core::guid("{1BF9D792-D253-C09E-AA4C-2796AA0B7090}"), 0x2000B6FF, 1, 8, 1, 0x3F800, 0},
    {33, 0, {0x40, 0x40}, 0x40, core::guid("{9F7B8427-D156-43BB-9339-82946547A1F4}"), 0xB69F, 1, 8, 1, 1, 0},
    {34, 0, {0x40, 0x40}, 0x40, core::guid("{80ECF952-FB24-AC82-BD5A-72DD762AD8CB}"), 0x2001B6FF, 1, 8, 1, 0x3F800, 0},
    {35, 0x0416, {0x40, 0x00}, 0x40, core::guid("{55579166-E352-3824-AE43-F27B5D51452B}"), 0, 1, 8, 1, 0x1F000, 0x0416},
    {35, 0x0417, {0x40, 0x00}, 0x40, core::guid("{34289600-E168-E514-A1BF-9C6CD982DCD9}"), 0, 1, 8, 1, 0x1F000, 0x0416},
    {38, 0, {0x40, 0x40}, 0x40, core::guid("{A0A5F0CF-145D-9B62-80FD-95F180FC1771}"), 0, 0, 0, 1, 0x1F800, 0},
}};

// Scans every row. codeKnown becomes true on the first code match, and the first row whose product
// ID is 0 or equal to the given ID wins. Code 8 with idProduct 0x0409 gives null with codeKnown
// true; code 6 gives null with codeKnown false.
const Caps2Row* find(ULONG productCode, USHORT productId, bool* codeKnown) {
    *codeKnown = false;
    for (const Caps2Row& row : kRows) {
        if (row.productCode != productCode) continue;
        *codeKnown = true;
        if (row.productId == 0 || row.productId == productId) return &row;
    }
    return nullptr;
}

}  // namespace

// The span views the static array, so it stays valid for as long as the driver is loaded.
std::span<const Caps2Row> caps2Table() { return kRows; }

// These are exactly the codes that have rows keyed by product ID in the table.
bool IsTwoProductCode(ULONG productCode) {
    return productCode == 8 || productCode == 9 || productCode == 16 || productCode == 35;
}

NTSTATUS FillFilterCaps2Values(const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode, DEVICE_CAPS2& record) {
    bool codeKnown = false;
    const Caps2Row* row = find(productCode, descriptor.idProduct, &codeKnown);
    if (row == nullptr) return codeKnown ? STATUS_INVALID_DEVICE_STATE : STATUS_INVALID_PARAMETER;

    // The record is written only from here on, so a failed lookup leaves every field as it was.
    record.field1414.asUshort = 0;
    record.reportSizes[0] = row->reportSizes[0];
    record.reportSizes[1] = row->reportSizes[1];
    record.featureReportSize = row->featureReportSize;
    // Code 24 is the only one that gets 1 here, and codes 8, 9 and 10 are the only ones that get 1
    // in field1422.
    record.field1421 = productCode == 24 ? 1 : 0;
    record.field1422 = (productCode == 8 || productCode == 9 || productCode == 10) ? 1 : 0;
    record.interfaceGuid = row->interfaceGuid;
    // A row value of 0 falls back to the descriptor. Code 4 reports its own idProduct, while code
    // 13 reports 0xB69A whatever the descriptor says.
    record.appProductId = row->appProductId != 0 ? row->appProductId : descriptor.idProduct;
    record.eepromPresent.asByte = row->eepromPresent;
    // Only code 35 gets 3 here; every other code gets 0.
    record.serialFirstId = productCode == 35 ? 3 : 0;
    record.serialByteCount = row->serialByteCount;
    record.eepromFillByte = 0xFF;
    record.field3168.asByte = 1;
    if (row->field3296 == kField3296ByBcdDevice) {
        // Only code 26 reaches this branch: bcdDevice 0x0200 gives 1, and any other revision, such
        // as 0x0100, gives 0.
        record.field3296 = descriptor.bcdDevice == 0x0200 ? 1 : 0;
    } else {
        record.field3296 = row->field3296;
    }
    record.flashSize = row->flashSize;
    record.secondProductId = row->secondProductId;
    // Set for the four two-product codes and for code 24, which makes it 1 for codes 8, 9, 16, 24
    // and 35.
    record.field3355 = (IsTwoProductCode(productCode) || productCode == 24) ? 1 : 0;
    return STATUS_SUCCESS;
}

}  // namespace pelhid
