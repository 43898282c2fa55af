/*
 * Builds the two product tables at compile time and looks rows up in them. Each row starts from a
 * default ProductRow. Builder functions each set a group of fields and return the copy, so a
 * builder applied later overrides an earlier one. The option-byte table is searched by selector
 * and the one-time-programmable table by product and revision. Both lookups return the first
 * matching row in table order, or null, and IdentifyDfuProduct applies the row it gets through
 * applyRow.
 */
#include "PelDFUDevice_VST/identification/product_rows.h"

#include <algorithm>
#include <array>

namespace peldfu {
namespace {

using core::guid;

// Maker names stored in makerName and copied into the identity's manufacturer name by applyRow.
constexpr const char16_t* kMaker = u"Orvane";
constexpr const char16_t* kParentCompany = u"Pellmar Corporation";
constexpr const char16_t* kMixerMaker = u"Korvath";

// --- Option-byte rows: one version word, no serial read, a device-ID record
// of type 0 with ID byte 0, no notification.
constexpr ProductRow optionByteRow(ULONG selector, USHORT productId, ULONG code, ULONG64 index,
                                   const char16_t* name, ULONG versionAddress, ULONG versionLength, ULONG flashSize,
                                   GUID productInterface) {
    // Fields not set here keep the ProductRow defaults; the key is the option-byte selector that
    // FindOptionByteRow compares.
    ProductRow row;
    row.key = selector;
    row.productCode = code;
    row.productIndex = index;
    row.productName = name;
    row.makerName = kMaker;
    row.productInterface = productInterface;
    // applyRow copies these into the identity for option-byte rows, since on that path no identity
    // is read from the chip.
    row.optionByteVendorId = kMakerVendorId;
    row.optionByteProductId = productId;
    row.versionAddress = versionAddress;
    row.versionLength = versionLength;
    row.flashSize = flashSize;
    row.versionWords = 1;
    row.deviceId = DeviceIdAction::Type0IdByte0;
    return row;
}

constexpr ProductRow pedalSet(ULONG selector, USHORT productId, ULONG code, ULONG64 index, const char16_t* name,
                              GUID productInterface) {
    // The flash size 0xF800 added to 0x08000000 gives 0x0800F800, the EEPROM base set below.
    ProductRow row = optionByteRow(selector, productId, code, index, name, 0x0800F000, 0, 0xF800, productInterface);
    row.eepromPresent = true;
    row.eepromPageSize = 2048;
    row.eepromBase = 0x0800F800;
    // Serial IDs start at 2 here. The PedalSet family makes writeEeprom set field3303 to 0xFF.
    row.serialFirstId = 2;
    row.family = RowFamily::PedalSet;
    return row;
}

constexpr ProductRow pedalAdapter() {
    // Selector, product code and index are all 5. Its version block is 1024 long, and its second
    // product ID is the fixed 0xB679 instead of a copy.
    ProductRow row = optionByteRow(5, 0xB678, 5, 5, u"pedal adapter 1", 0x08007800, 1024, 0x7C00,
                                   guid("{7E8BB37E-0B2B-406F-B842-1D92DDB1CB66}"));
    row.secondProductIdKind = SecondProductId::Value;
    row.secondProductIdValue = 0xB679;
    return row;
}

// Selectors 1, 3, 4 and 5. Selector 2 or any other value finds no row, and 3 is the key the
// flash-string fallback uses.
constexpr std::array kOptionByteRows = {
    optionByteRow(1, 0xB668, 35, 3, u"racing wheel 1", 0x08007800, 0, 0x8000,
                  guid("{06274F9C-BE0F-4740-A719-1B0BD9058F4F}")),
    pedalSet(3, 0xB371, 36, 4, u"pedal set 1", guid("{369A28F0-B733-4A5B-9ADA-35626504CE9F}")),
    pedalSet(4, 0xB370, 37, 7, u"pedal set 2", guid("{465673EA-B51A-4BAB-BB4A-B36B07125EF5}")),
    pedalAdapter(),
};

// --- Rows identified through the one-time-programmable area.

// The identity part.
constexpr ProductRow identity(USHORT productId, ULONG code, ULONG64 index, const char16_t* name,
                              GUID productInterface) {
    // The key is the product ID read from the one-time-programmable area. The second product ID
    // defaults to a copy of the application product ID; parentCompany and gamepad turn that off.
    ProductRow row;
    row.key = productId;
    row.productCode = code;
    row.productIndex = index;
    row.productName = name;
    row.makerName = kMaker;
    row.productInterface = productInterface;
    row.secondProductIdKind = SecondProductId::AppProductId;
    return row;
}

// Also sets the flash size, so a later withVersion replaces both the address and the size an
// earlier one set. value32 defaults to a 16-bit version value.
constexpr ProductRow withVersion(ProductRow row, ULONG address, USHORT blockOffset, ULONG flashSize, ULONG words,
                                 bool value32 = false) {
    row.versionAddress = address;
    row.versionBlockOffset = blockOffset;
    row.flashSize = flashSize;
    row.versionWords = words;
    row.version32BitValue = value32;
    return row;
}

// Marks the emulated EEPROM present and sets the serial and device-ID choices with it, because
// writeSerialAndDeviceId reads both the EEPROM base and the first ID.
constexpr ProductRow withEeprom(ProductRow row, ULONG pageSize, ULONG base, ULONG firstId, SerialRead serial,
                                DeviceIdAction deviceId) {
    row.eepromPresent = true;
    row.eepromPageSize = pageSize;
    row.eepromBase = base;
    row.serialFirstId = firstId;
    row.serialRead = serial;
    row.deviceId = deviceId;
    return row;
}

// The arguments run field3355, 32-bit marker, subscription. Rows whose callback is true subscribe
// to the notification object in applyRow.
constexpr ProductRow marked(ProductRow row, bool field3355, bool is32Bit, bool callback = false) {
    row.field3355 = field3355;
    row.versionIs32Bit = is32Bit;
    row.callback = callback;
    return row;
}

// With no product index, applyRow leaves the record's index. An unset vendor becomes the parent
// company's vendor, and the extra interface and hardware name are used in step 8 of applyRow.
constexpr ProductRow parentCompany(USHORT productId, ULONG code, const char16_t* name, GUID productInterface,
                                   GUID extraInterface, const char16_t* hardwareName) {
    ProductRow row = identity(productId, code, kNoProductIndex, name, productInterface);
    row.makerName = kParentCompany;
    row.hasExtraInterface = true;
    row.extraInterface = extraInterface;
    row.hardwareName = hardwareName;
    row.vendorFix = VendorFix::ParentCompany;
    row.secondProductIdKind = SecondProductId::None;
    return row;
}

// The audio controllers with their version word at 0x0800C000, block 7.
constexpr ProductRow audioController(USHORT productId, ULONG code, const char16_t* name, GUID productInterface,
                                     GUID extraInterface, const char16_t* hardwareName) {
    // Flash size 0 leaves the record's flash size unchanged.
    return withVersion(parentCompany(productId, code, name, productInterface, extraInterface, hardwareName),
                       0x0800C000, 7, 0, 1);
}

// A nonzero revision makes the lookup exact and makes appProductIdValue put the revision in the
// high half. These rows get two 32-bit version words, a serial read with its ID byte, and a type-1
// device-ID record using that byte.
constexpr ProductRow racingWheel(USHORT productId, USHORT revision, ULONG code, ULONG64 index, const char16_t* name,
                                 GUID productInterface, ULONG versionAddress, ULONG flashSize, ULONG eepromBase) {
    ProductRow row = identity(productId, code, index, name, productInterface);
    row.revision = revision;
    row = withVersion(row, versionAddress, 0, flashSize, 2, true);
    row = withEeprom(row, 2048, eepromBase, 1, SerialRead::WithIdByte, DeviceIdAction::Type1IdByteFromEeprom);
    // Set directly because this builder doesn't go through marked.
    row.versionIs32Bit = true;
    return row;
}

constexpr ProductRow gamepad(USHORT productId, ULONG code, ULONG64 index, const char16_t* name,
                             GUID productInterface, bool callback = false) {
    // One version word at 0x0801F800 and an emulated EEPROM at 0x0803F800 with first ID 0, read
    // without an ID byte. The Gamepad family adds the second section in writeEeprom.
    ProductRow row = withVersion(identity(productId, code, index, name, productInterface), 0x0801F800, 0, 0x20000, 1);
    row = withEeprom(row, 2048, 0x0803F800, 0, SerialRead::WithoutIdByte, DeviceIdAction::Type0IdByte0);
    row.family = RowFamily::Gamepad;
    row.callback = callback;
    row.secondProductIdKind = SecondProductId::None;
    return row;
}

constexpr ProductRow secondGamepadVariant() {
    // Keyed 0xD00F with code 34, the same product and code that SwitchToSecondGamepadVariant
    // writes.
    ProductRow row = gamepad(0xD00F, 34, 2, u"gamepad 1", guid("{27FEA993-A15D-44E1-A1F5-E4F28A110E19}"), true);
    // An emulated EEPROM with f = 0 but neither page size nor base.
    row.eepromPageSize = 0;
    row.eepromBase = 0;
    // The Plain family keeps writeEeprom from adding the Gamepad section and field3303. With page
    // size 0, field3116 isn't set either.
    row.family = RowFamily::Plain;
    return row;
}

// Overrides the second product ID after another builder has set it. Racing wheels 4 and 7 pass
// their own product codes, 47 and 62, as the value.
constexpr ProductRow with(ProductRow row, SecondProductId kind, ULONG value) {
    row.secondProductIdKind = kind;
    row.secondProductIdValue = value;
    return row;
}

constexpr ProductRow flightStickSet() {
    ProductRow row = withVersion(identity(0x0418, 73, 38, u"flight stick set 1",
                                          guid("{0672AD8F-354A-4714-BB6C-B3EB9B72FB8F}")),
                                 0x0801F000, 0, 0x1F800, 1, true);
    // A page size without an emulated EEPROM.
    row.eepromPageSize = 2048;
    // Type 1 with ID byte 0, although this row has no emulated EEPROM.
    row.deviceId = DeviceIdAction::Type1IdByte0;
    row.versionIs32Bit = true;
    return row;
}

constexpr ProductRow audioMixer() {
    // One 32-bit version word at block offset 1 and, below, a 4096-byte EEPROM page.
    ProductRow row = withVersion(identity(0xE053, 61, 22, u"audio mixer 1", guid("{C301981B-83D0-49F2-BE9C-1F78C76DE267}")),
                                 0x081DC000, 1, 0x1DD000, 1, true);
    row = withEeprom(row, 4096, 0x081FF000, 1, SerialRead::WithIdByte, DeviceIdAction::Type1IdByteFromEeprom);
    // A different maker name, but an unset vendor still becomes the parent company's.
    row.makerName = kMixerMaker;
    row.vendorFix = VendorFix::ParentCompany;
    row.field3355 = true;
    return row;
}

constexpr ProductRow audioController8() {
    ProductRow row = parentCompany(0xB12E, 57, u"audio controller 8", guid("{8E6B91DC-671E-4577-B897-8FD2B7DBCC67}"),
                                   guid("{2CAEB798-7279-4919-948B-C53AE53CF0DA}"), nullptr);
    // Order matters here: parentCompany goes first, and withVersion and withEeprom overwrite its
    // fields. KeepAsRead and AppProductId then undo two of its settings, so an unset vendor stays
    // as read and the second product ID copies the application one.
    row = withVersion(row, 0x08020000, 63, 0x40000, 2);
    // No serial read and an untouched device-ID record, so the manufacturing serial stays all
    // ones.
    row = withEeprom(row, 16384, 0x0800C000, 1, SerialRead::None, DeviceIdAction::Untouched);
    row.vendorFix = VendorFix::KeepAsRead;
    row.secondProductIdKind = SecondProductId::AppProductId;
    return row;
}

// Short names that keep the table entries readable.
constexpr SerialRead kIdByte = SerialRead::WithIdByte;
constexpr DeviceIdAction kFromEeprom = DeviceIdAction::Type1IdByteFromEeprom;
constexpr DeviceIdAction k0x80 = DeviceIdAction::Type1IdByte0x80;

// Searched front to back by product ID. Only the three 0xB6FF rows have nonzero revisions, so
// product 0xB6FF with revision 0x2001 finds wheel rim 3, and any other revision of it finds
// nothing.
constexpr std::array kOneTimeProgrammableRows = {
    marked(withEeprom(withVersion(identity(0x0405, 41, 8, u"sidestick 1", guid("{C3167907-984B-4E5C-A81C-517214D102B9}")),
                                  0x08017000, 0, 0x17800, 1),
                      2048, 0x0801F800, 3, kIdByte, kFromEeprom),
           true, false, true),
    marked(withEeprom(withVersion(identity(0x0407, 42, 9, u"throttle quadrant 1",
                                           guid("{44D7E405-6198-422C-B892-29091CA91AE2}")),
                                  0x0801F000, 0, 0x1F800, 1),
                      2048, 0x0801F800, 3, kIdByte, kFromEeprom),
           true, false, true),
    marked(withEeprom(withVersion(identity(0x0409, 48, 15, u"yoke 1", guid("{76409DB0-BCA4-4E73-9EBE-8C2F5E69BA66}")),
                                  0x08020000, 63, 0x40000, 1),
                      16384, 0x0800C000, 1, kIdByte, k0x80),
           false, false),
    marked(withEeprom(withVersion(identity(0x040A, 49, 16, u"throttle quadrant 2",
                                           guid("{6D459739-46AB-4787-AAC5-EA6FC0403EEE}")),
                                  0x08020000, 63, 0x40000, 2, true),
                      16384, 0x0800C000, 1, kIdByte, k0x80),
           true, true),
    marked(withEeprom(withVersion(identity(0x040E, 55, 32, u"sidestick 2", guid("{E8FDA262-614B-4C6E-9F78-22669386FE1A}")),
                                  0x08020000, 63, 0x40000, 1),
                      16384, 0x0800C000, 1, kIdByte, k0x80),
           true, false),
    marked(withEeprom(withVersion(identity(0x0412, 58, 21, u"throttle system 1",
                                           guid("{D799C42A-5506-4BE5-918F-F66708795DD4}")),
                                  0x08020000, 63, 0x40000, 2, true),
                      16384, 0x0800C000, 3, kIdByte, k0x80),
           true, true),
    marked(withEeprom(withVersion(identity(0x0413, 65, 28, u"control panel 1",
                                           guid("{D6707A69-A8B1-4E64-95C7-304090C3467A}")),
                                  0x08020000, 63, 0x40000, 1),
                      16384, 0x0800C000, 3, kIdByte, k0x80),
           true, false),
    marked(withEeprom(withVersion(identity(0x0415, 66, 29, u"stick base 1", guid("{FDB5D2C6-57AE-4D67-B9DC-89C707FD6741}")),
                                  0x0801E800, 0, 0x1F000, 1),
                      2048, 0x0801F000, 3, kIdByte, kFromEeprom),
           false, false),
    marked(withEeprom(withVersion(identity(0x0416, 70, 35, u"flight stick 1", guid("{DCB0B58E-1D44-49E4-BC1E-936621A31373}")),
                                  0x0801E800, 0, 0x1F000, 1),
                      2048, 0x0801F000, 3, kIdByte, kFromEeprom),
           true, false),
    flightStickSet(),
    withVersion(identity(0x1002, 45, 11, u"wheel rim 1", guid("{8E3C8040-BC3E-4693-A169-5A39E9EAC8D0}")), 0x081FF000, 1,
                0x200000, 1),
    marked(withEeprom(withVersion(identity(0xB10A, 44, 10, u"flight stick 2", guid("{5211FB05-5D2D-4E85-ABE1-78E928CC79CE}")),
                                  0x08017000, 0, 0x17800, 1),
                      2048, 0x0801F800, 3, kIdByte, kFromEeprom),
           false, false, true),
    parentCompany(0xB121, 23, u"audio controller 1", guid("{269AC00A-56A0-4307-8AD7-28F5C981A58E}"),
                  guid("{269AC009-56A0-4307-8AD7-28F5C981A58E}"), u"PID_B121"),
    parentCompany(0xB122, 25, u"audio controller 2", guid("{37A9CAB2-237B-4506-A5F2-7178DC347D69}"),
                  guid("{37A9CAB1-237B-4506-A5F2-7178DC347D69}"), u"PID_B122"),
    audioController(0xB126, 28, u"audio controller 3", guid("{8EBF0BAD-1936-4E81-848B-CD1D58472722}"),
                    guid("{8EBF0BAC-1936-4E81-848B-CD1D58472722}"), u"PID_B126"),
    audioController(0xB127, 29, u"audio controller 4", guid("{6536272A-D134-403D-B371-C2E02593C278}"),
                    guid("{65362729-D134-403D-B371-C2E02593C278}"), u"PID_B127"),
    audioController(0xB128, 30, u"audio controller 5", guid("{C8D7B963-25F2-4E33-AAA6-1A9A01301AEB}"),
                    guid("{C8D7B962-25F2-4E33-AAA6-1A9A01301AEB}"), u"PID_B128"),
    withVersion(parentCompany(0xB12B, 38, u"audio controller 6", guid("{125A3133-2DB5-4C48-9D3E-C7AC070D0AD2}"),
                              guid("{3D61F024-B42D-4065-8026-ACFC3A429EF9}"), u"PID_B12B"),
                0x08010000, 31, 0x20000, 2),
    audioController(0xB12D, 51, u"audio controller 7", guid("{49A5B200-FEFC-4886-B5CA-1584A5A4ACB1}"),
                    guid("{85025F31-1523-49EF-A9AE-1812EBF033B9}"), u"PID_B12D"),
    audioController8(),
    audioController(0xB12F, 60, u"audio controller 9", guid("{FB1FB10F-1419-423B-A803-458DFCF856DE}"),
                    guid("{7B412F7C-9B0B-4424-B9E7-367F62279F1B}"), u"PID_B12F"),
    audioController(0xB130, 59, u"audio controller 10", guid("{C057F232-87FD-4F9D-88AA-220E88C9DC8F}"),
                    guid("{29DD3ED3-8060-49CE-AE36-BA4DD2FAD92C}"), u"PID_B130"),
    withEeprom(withVersion(identity(0xB67F, 64, 26, u"racing wheel 2", guid("{F589F231-E7B7-42D3-A31C-89A95F498646}")),
                           0x0803F000, 0, 0x3F800, 1),
               2048, 0x0803F800, 1, kIdByte, kFromEeprom),
    racingWheel(0xB69A, 0, 46, 13, u"racing wheel 3", guid("{A649E2F7-0F5E-4097-A18B-6CF42998FF74}"), 0x0803F000,
                0x3F800, 0x0803F800),
    with(racingWheel(0xB69B, 0, 47, 14, u"racing wheel 4", guid("{F3845E10-81F0-4A43-9CB6-A73BC3F31E3A}"), 0x0801F000,
                     0x1F800, 0x0801F800),
         SecondProductId::Value, 47),
    racingWheel(0xB69C, 0, 53, 18, u"racing wheel 5", guid("{109B4004-A967-4A66-A1D1-F56488C3B71B}"), 0x0803F000,
                0x3F800, 0x0803F800),
    racingWheel(0xB69D, 0, 54, 19, u"racing wheel 6", guid("{2C31AB3C-9296-4E43-BF59-976F82AFCD8C}"), 0x0801F000,
                0x1F800, 0x0801F800),
    with(racingWheel(0xB6A0, 0, 62, 25, u"racing wheel 7", guid("{3A590DA0-8BE3-4183-A17D-20693D1CADDE}"), 0x0801F000,
                     0x1F800, 0x0801F800),
         SecondProductId::Value, 62),
    racingWheel(0xB6FF, 0x2000, 67, 31, u"wheel rim 2", guid("{9B7944A6-C1F0-41A4-A820-4738F0EB9FBC}"), 0x0803F000,
                0x3F800, 0x0803F800),
    racingWheel(0xB6FF, 0x2001, 68, 34, u"wheel rim 3", guid("{BFF16BDB-21DA-497E-8F83-E52AE7DFC49F}"), 0x0803F000,
                0x3F800, 0x0803F800),
    racingWheel(0xB6FF, 0x2002, 69, 30, u"wheel rim 4", guid("{A61B82BD-3BA6-47A4-BFBA-ACB73BDB6D48}"), 0x0803F000,
                0x3F800, 0x0803F800),
    gamepad(0xD00E, 27, 1, u"gamepad 1", guid("{39DA832B-5D3D-4B23-A79C-9237CFE5940F}"), true),
    secondGamepadVariant(),
    gamepad(0xD012, 40, 6, u"gamepad 2", guid("{735827E4-A615-466E-99CF-C78F60B3B688}")),
    gamepad(0xD013, 52, 17, u"gamepad 3", guid("{4F78DD20-E607-415C-AA35-E5A729175A01}")),
    gamepad(0xD016, 63, 27, u"gamepad 4", guid("{125AE577-A4E0-467C-818F-8F23DBD1F391}")),
    gamepad(0xD018, 71, 36, u"gamepad 5", guid("{5D99E47F-E0CA-4B16-807E-2906A222C634}")),
    gamepad(0xD01A, 72, 37, u"gamepad 6", guid("{68444096-7339-460A-8CA6-C380D8070331}")),
    audioMixer(),
};

}  // namespace

// Views over the namespace-scope arrays, which live for the whole program.
std::span<const ProductRow> OptionByteRows() { return kOptionByteRows; }
std::span<const ProductRow> OneTimeProgrammableRows() { return kOneTimeProgrammableRows; }

// Linear search; the first row with the selector wins, and null means none.
const ProductRow* FindOptionByteRow(ULONG selector) {
    auto it = std::find_if(kOptionByteRows.begin(), kOptionByteRows.end(),
                           [&](const ProductRow& row) { return row.key == selector; });
    return it == kOptionByteRows.end() ? nullptr : &*it;
}

// A row with revision 0 matches any revision, so such a row placed before exact-revision rows of
// the same product would hide them.
const ProductRow* FindOneTimeProgrammableRow(USHORT productId, USHORT revision) {
    auto it = std::find_if(kOneTimeProgrammableRows.begin(), kOneTimeProgrammableRows.end(), [&](const ProductRow& row) {
        return row.key == productId && (row.revision == 0 || row.revision == revision);
    });
    return it == kOneTimeProgrammableRows.end() ? nullptr : &*it;
}

}  // namespace peldfu
