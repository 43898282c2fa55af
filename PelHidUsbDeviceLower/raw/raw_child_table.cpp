/*
 * Answers lookups into two constant tables keyed by product code and product ID. kIdentities gives
 * each raw child its device ID and location text. kInterfaces gives the interfaces its preparation
 * registers, plus any product and version override. The find template searches both tables the
 * same way and returns the first matching row or null. RawChildClassOf cuts the braced GUID from
 * the front of a device ID, so a child's device ID also gives its class. The tables are
 * independent of each other: codes 13, 14, 18, 19 and 25 have interface rows but no identity row.
 */
#include "PelHidUsbDeviceLower/raw/raw_child_table.h"

#include <array>
#include <string>

#include "platform/core/unicode.h"

namespace pelhid {

namespace {

// Location texts shared by several identity rows. Every view in the table refers to these
// constants or to literals, all with static storage, so the pointers and views the lookups return
// never dangle.
constexpr std::u16string_view kPlain = u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_location";
constexpr std::u16string_view kDallum = u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Dallum_location";
constexpr std::u16string_view kVarden = u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Varden_location";
constexpr std::u16string_view kTovek = u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Tovek_location";

// Codes 8, 9, 16 and 35 each have two rows with distinct product IDs, and each ID gets its own
// device ID; a row with product ID 0 matches any ID of its code. A code absent here, such as 33,
// gets no raw child.
constexpr std::array<RawChildIdentity, 23> kIdentities{{
    {4, 0, u"{921C985D-B751-5975-E692-C5133795A950}\\PelHidUsbfilterID", kPlain},
    {7, 0, u"{921C985D-B751-5975-E692-C5133795A950}\\PelHidUsbfilterID_501", kPlain},
    {5, 0, u"{3DCE36A5-B3CD-E7BD-0F24-239DBB7FEEDA}\\PelHidUsbfilterFFD_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_FFD_location"},
    {8, 0x0405, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_JOY_1_ID", kDallum},
    {8, 0x0406, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_JOY_2_ID", kDallum},
    {9, 0x0407, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_THRT_1_ID", kDallum},
    {9, 0x0408, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_THRT_2_ID", kDallum},
    {16, 0x040A, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_VARDEN_THRT_1_ID", kVarden},
    {16, 0x040B, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_VARDEN_THRT_2_ID", kVarden},
    {10, 0, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_R52400K_JOY_1_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_R52400K_location"},
    {12, 0, u"{03E68D8E-A279-2AB1-5495-A38DFB84E8EB}\\PelHidUsbfilterFFB_ADV_MODE_DEV_FFB_WHEEL_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Adv_mode_FFB_location"},
    {21, 0, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_K44_ZPV_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_K44_ZPV_location"},
    {28, 0, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_K44_VALDRE_PANEL_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_VALDRE_PANEL_ZPV_location"},
    {29, 0, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_K44_ERU_BASE_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_ERU_BASE_location"},
    {24, 0, u"{ED8D781F-DFE6-08E3-D10A-F5B605AB7B2A}\\PelHidUsbfilterFFB_R540_DEV_FFB_WHEEL_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_R540_FFB_location"},
    {23, 0, u"{A3104011-8EAE-1EDB-645D-4ADBDFBC512A}\\PelHidUsbfilterFFB_KPX_DEV_FFB_WHEEL_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_KPX_FFB_location"},
    {26, 0, u"{CBADCFF3-5680-96DD-C2D5-27972ADD95A8}\\PelHidUsbfilterFFB_WNZ_DEV_FFB_WHEEL_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_WNZ_FFB_location"},
    {31, 0, u"{6FF10088-AFBE-CC90-2878-737ED0C63919}\\PelHidUsbfilter_TARVIS_RIM",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Tarvs_Rim_location"},
    {34, 0, u"{6B0FE0E2-306A-9984-2A93-35EB2F596E9A}\\PelHidUsbfilter_BRANDHOLM_RIM",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Brandholm_Rim_location"},
    {30, 0, u"{B71FA818-BC11-6646-AF04-E97A4CED10DC}\\PelHidUsbfilter_V612_QR5_ADDON_RIM",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_V612_QR5_ADDON_Rim_location"},
    {35, 0x0416, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_TOVEK_JOY_1_ID", kTovek},
    {35, 0x0417, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_TOVEK_JOY_2_ID", kTovek},
    {38, 0, u"{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_KVS5_PC_ID",
     u"Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_KVS5_PC_location"},
}};

using S = SharedInterface;

// Row order matters within a code, because find stops at the first match: a product-ID-0 row
// placed before a specific row of the same code would hide that row. Codes 30, 31 and 34 share
// override product ID 0xB6FF and differ only by override version: 0x2002, 0x2000 and 0x2001.
constexpr std::array<RawChildInterfaces, 28> kInterfaces{{
    {4, 0, S::Always, core::guid("{36AC8CEA-BC05-246F-EE56-DE116202AEF4}"), false, 0, 0},
    {7, 0, S::Always, core::guid("{ED0304BD-228D-2FE4-6632-8CBC3E4934A2}"), false, 0, 0},
    {5, 0, S::IfReadSucceeded, core::guid("{DFBD584C-576B-8276-F230-23D2C85463E4}"), false, 0, 0},
    {8, 0x0405, S::IfReadSucceeded, core::guid("{E141F7BC-49D7-8FBE-F4B5-12AFE01CD9E7}"), false, 0, 0},
    {8, 0x0406, S::IfReadSucceeded, core::guid("{F653C04E-5276-F8DA-FAA5-73ECBBB0BF16}"), false, 0, 0},
    {9, 0x0407, S::IfReadSucceeded, core::guid("{BCAA6DC3-910E-320A-CD6E-5DAD67036C0C}"), false, 0, 0},
    {9, 0x0408, S::IfReadSucceeded, core::guid("{ECB53833-2F49-DD92-8486-8B51F06A5B80}"), false, 0, 0},
    {10, 0, S::IfReadSucceeded, core::guid("{A53B85A4-CB23-0884-1A52-79F1414C1834}"), false, 0, 0},
    {12, 0, S::Never, core::guid("{4F63E5C8-0628-657D-F7FC-63170C812A59}"), false, 0xB696, 0},
    {13, 0, S::Always, core::guid("{492029C9-2159-B0EF-67E9-34307AA362E3}"), true, 0xB69A, 0},
    {14, 0, S::Always, core::guid("{6596F38F-A512-BE7D-51BB-C5AC3E637E97}"), true, 0xB69B, 0},
    {16, 0x040A, S::IfReadSucceeded, core::guid("{55F6B3D0-C9B7-F052-A3D9-96834BE959F4}"), false, 0, 0},
    {16, 0x040B, S::IfReadSucceeded, core::guid("{21F1187F-845F-05EF-3748-BCB938AF51DD}"), false, 0, 0},
    {18, 0, S::Always, core::guid("{BDFA612C-0411-4826-E251-B9C0545B074E}"), true, 0xB69C, 0},
    {19, 0, S::Always, core::guid("{710D7FEA-2FFA-D035-0BB4-E1411A256254}"), true, 0xB69D, 0},
    {21, 0, S::Always, core::guid("{E6FB55D0-E054-086D-B9E9-FA61FA360F63}"), false, 0, 0},
    {23, 0, S::Never, core::guid("{EFB287ED-1CA2-16EA-B72D-F9AE33023200}"), false, 0xB684, 0},
    {24, 0, S::Never, core::guid("{8D267097-F043-FD6F-228A-085A68FFD83F}"), true, 0xB69E, 0},
    {25, 0, S::Always, core::guid("{F1562397-1178-4584-1733-E0D512C95329}"), true, 0xB6A0, 0},
    {26, 0, S::IfBcdDevice0200, core::guid("{2D105832-C70A-792E-D33C-4946FC9065E9}"), false, 0xB67F, 0},
    {28, 0, S::Always, core::guid("{D109203B-C17E-BD73-A14E-1837E98C7EA6}"), false, 0, 0},
    {29, 0, S::Always, core::guid("{7DE97E2F-6D8C-157F-B511-74FE987AFE65}"), false, 0, 0},
    {30, 0, S::Always, core::guid("{CE035F23-BAE5-88C2-B350-BBFAE173DE1B}"), false, 0xB6FF, 0x2002},
    {31, 0, S::Always, core::guid("{1BF9D792-D253-C09E-AA4C-2796AA0B7090}"), false, 0xB6FF, 0x2000},
    {34, 0, S::Always, core::guid("{80ECF952-FB24-AC82-BD5A-72DD762AD8CB}"), false, 0xB6FF, 0x2001},
    {35, 0x0416, S::IfReadSucceeded, core::guid("{55579166-E352-3824-AE43-F27B5D51452B}"), false, 0, 0},
    {35, 0x0417, S::IfReadSucceeded, core::guid("{34289600-E168-E514-A1BF-9C6CD982DCD9}"), false, 0, 0},
    {38, 0, S::Always, core::guid("{A0A5F0CF-145D-9B62-80FD-95F180FC1771}"), false, 0, 0},
}};

// Linear scan for the first row whose code matches and whose product ID is the wildcard 0 or
// equals the caller's. Code 8 with ID 0x0406 skips the 0x0405 row and returns the next one. Code 8
// with ID 0x0407 matches neither row and gives null. A caller's ID of 0 matches only wildcard
// rows.
template <typename Row, std::size_t N>
const Row* find(const std::array<Row, N>& rows, ULONG productCode, USHORT productId) {
    for (const Row& row : rows) {
        if (row.productCode != productCode) continue;
        if (row.productId == 0 || row.productId == productId) return &row;
    }
    return nullptr;
}

}  // namespace

// The result points into the static table; null means the product gets no raw child.
const RawChildIdentity* RawChildIdentityFor(ULONG productCode, USHORT productId) {
    return find(kIdentities, productCode, productId);
}

// Same lookup on kInterfaces; a row here does not mean the same product has an identity row.
const RawChildInterfaces* RawChildInterfacesFor(ULONG productCode, USHORT productId) {
    return find(kInterfaces, productCode, productId);
}

// Keeps the device ID up to and including its first closing brace. For a table ID of the form
// {36-character GUID}\Name, the brace is at index 37, so the 38 characters kept are the braced
// GUID, which is converted to UTF-8 and parsed.
GUID RawChildClassOf(std::u16string_view deviceId) {
    const std::size_t end = deviceId.find(u'}');
    return core::guidLiteral(core::toUtf8(deviceId.substr(0, end + 1)));
}

}  // namespace pelhid
