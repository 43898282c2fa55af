// The products an ST bootloader can belong to: one row per product, found
// either by the selector in the option bytes' two user bytes or by the
// application product ID in the one-time-programmable identity records.
// Each row says what the identification writes: identity, names, interface
// GUIDs, where the firmware version and the emulated EEPROM are, how the
// serial number and the device-ID record are taken, and whether the bulk
// driver's notification is answered.
#pragma once

#include <span>

#include "platform/core/guid.h"
#include "platform/core/types.h"

namespace peldfu {

inline constexpr USHORT kMakerVendorId = 0x3A9C;
inline constexpr USHORT kParentCompanyVendorId = 0x5B21;
inline constexpr ULONG64 kNoProductIndex = ~ULONG64{0};

// What a vendor ID of 0 or 0xFFFF read from the identity records becomes.
enum class VendorFix : UCHAR { Maker, ParentCompany, KeepAsRead };

enum class SerialRead : UCHAR { None, WithIdByte, WithoutIdByte };

enum class DeviceIdAction : UCHAR {
    Untouched,
    Type1IdByteFromEeprom,
    Type1IdByte0x80,
    Type1IdByte0,
    Type0IdByte0,
};

// Extra bytes some families write: the gamepads' second EEPROM section and
// constants, the pedal sets' byte.
enum class RowFamily : UCHAR { Plain, Gamepad, PedalSet };

// secondProductId: not written, the stored appProductId, or a value.
enum class SecondProductId : UCHAR { None, AppProductId, Value };

struct ProductRow {
    // The key: the option-byte selector (option-byte rows) or the
    // application product ID with, for 0xB6FF, the revision word (0 = any).
    ULONG key = 0;
    USHORT revision = 0;
    ULONG productCode = 0;
    ULONG64 productIndex = kNoProductIndex;  // kNoProductIndex: the row leaves it
    const char16_t* productName = nullptr;
    const char16_t* makerName = nullptr;
    GUID productInterface{};
    bool hasExtraInterface = false;
    GUID extraInterface{};
    const char16_t* hardwareName = nullptr;  // null: none
    USHORT optionByteVendorId = 0;     // option-byte rows: the application identity
    USHORT optionByteProductId = 0;
    VendorFix vendorFix = VendorFix::Maker;

    // Firmware version location (absent: versionAddress 0).
    ULONG versionAddress = 0;
    USHORT versionBlockOffset = 0;
    ULONG versionLength = 0;  // 0: the transfer size
    ULONG flashSize = 0;      // 0: not written
    ULONG versionWords = 0;   // 0 (no location), 1 or 2
    // firmwareVersion = second word × 65536 + first word.
    bool version32BitValue = false;
    bool versionIs32Bit = false;

    // Emulated EEPROM.
    bool eepromPresent = false;
    ULONG eepromPageSize = 0;  // 0: not written
    ULONG eepromBase = 0;
    ULONG serialFirstId = 0;
    SerialRead serialRead = SerialRead::None;
    DeviceIdAction deviceId = DeviceIdAction::Untouched;
    bool callback = false;
    RowFamily family = RowFamily::Plain;

    SecondProductId secondProductIdKind = SecondProductId::None;
    ULONG secondProductIdValue = 0;
    bool field3355 = false;
};

std::span<const ProductRow> OptionByteRows();
std::span<const ProductRow> OneTimeProgrammableRows();

// The option-byte row of `selector`; null for none.
const ProductRow* FindOptionByteRow(ULONG selector);
// The row of an application product ID (and, for 0xB6FF, revision); null
// for none.
const ProductRow* FindOneTimeProgrammableRow(USHORT productId, USHORT revision);

}  // namespace peldfu
