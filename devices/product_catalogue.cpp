/*
 * Lists the maker's bulk-updated controllers, one constant row per product ID. Each row gives the
 * identity and speed an emulated device presents, its bulk packet sizes, flash range, application
 * address, optional EEPROM range, the numeric parameters that follow, an address flag and an
 * optional unlock answer. productCatalogue exposes the rows in table order, and FindProductDevice
 * picks one by product ID. GenericOptionsFor turns a row into the GenericBulkOptions of an
 * emulated generic bulk device. The table has static storage, so the span and pointers handed out
 * stay valid for the whole run.
 */
#include "devices/product_catalogue.h"

#include <array>

namespace devices {
namespace {

// Every row carries this vendor ID; the look-up compares product IDs only.
constexpr USHORT kVendor = 0x3A9C;
// These short aliases keep each row on one line within the column layout.
constexpr auto kFull = UsbSpeed::Full;
constexpr auto kHigh = UsbSpeed::High;
// These named empty values fill the unlock and EEPROM columns, so rows without a lock or an EEPROM
// stay aligned with the rest.
constexpr std::optional<USHORT> kNoLock = std::nullopt;
constexpr std::optional<AddressRange> kNoEeprom = std::nullopt;

// The helper is constexpr so that every range is built at compile time, as the constexpr array
// requires of each row.
constexpr AddressRange range(ULONG first, ULONG last) { return AddressRange{first, last}; }

// clang-format off
// The bus runs a device at high speed when its bcdUSB is 2.0 or later.
// vendor  PID     bcdUSB  bcdDev  speed  in   out  flash                          app         eeprom                  mem  ans  echo payload off addrByte unlock
constexpr std::array kCatalogue = {
    // Devices updated through bulk bootloader frames.
    ProductDeviceFacts{kVendor, 0x0401, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FFF),               0x1000,     range(0x8000, 0x807F), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0x0403, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FBF),               0x14C0,     range(0x8000, 0x801F), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB363, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FFF),               0x1000,     range(0x8000, 0x803F), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB65F, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xA3FF),               0x1400,     range(0xA400, 0xA47F), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB661, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FFF),               0x1000,     range(0x8000, 0x807F), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB672, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FFF),               0x2000,     range(0x8000, 0x80FF), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB698, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FFF),               0x2000,     range(0x8000, 0x80FF), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB694, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FFF),               0x2000,     range(0x8000, 0x80FF), 0, 0, 0, 0,     0, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB699, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FFF),               0x2000,     range(0x8000, 0x80FF), 0, 0, 0, 0,     0, false, kNoLock},
    // 128 KB devices with 24-bit addresses; most of them locked.
    ProductDeviceFacts{kVendor, 0xB663, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    ProductDeviceFacts{kVendor, 0xB66C, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    ProductDeviceFacts{kVendor, 0xB67D, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    ProductDeviceFacts{kVendor, 0xB680, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    ProductDeviceFacts{kVendor, 0xB688, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    ProductDeviceFacts{kVendor, 0xB690, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1FBFF),              0x2800,     kNoEeprom,             3, 5, 4, 0x20,  3, true,  kUnlockedAnswer},
    // 32 KB and 64 KB devices.
    ProductDeviceFacts{kVendor, 0xB670, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x7FFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0x1001, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x7FFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB676, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB67A, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB682, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB686, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB68B, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB68E, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB36F, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0xFFFF),               0x2000,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    // Devices with the Bluetooth display module's bridge.
    ProductDeviceFacts{kVendor, 0x1000, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1E000),              0x1100,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB371, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1E000),              0x1100,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xB370, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x1E000),              0x1100,     kNoEeprom,             3, 5, 4, 0x20,  3, false, kNoLock},
    // 32-bit addresses: flash mapped at 0x14000000, 256-byte packets that
    // need high-speed bulk pipes.
    ProductDeviceFacts{kVendor, 0xDFFF, 0x0200, 0x0100, kHigh, 512, 512, range(0x14000000, 0x140FFFFF), 0x14000000, kNoEeprom,             3, 5, 4, 0x100, 8, false, kNoLock},
    ProductDeviceFacts{kVendor, 0xD011, 0x0200, 0x0100, kHigh, 512, 512, range(0x14000000, 0x140FFFFF), 0x14000000, kNoEeprom,             6, 8, 7, 0x100, 8, false, kNoLock},
    ProductDeviceFacts{kVendor, 0x1002, 0x0110, 0x0100, kFull, 64,  64,  range(0, 0x3FFFFF),            0,          kNoEeprom,             6, 8, 7, 0x20,  8, false, kNoLock},
};
// clang-format on

}  // namespace

// The span covers every row, in the grouped order of the table.
std::span<const ProductDeviceFacts> productCatalogue() { return kCatalogue; }

const ProductDeviceFacts* FindProductDevice(USHORT productId) {
    // Each product ID appears in only one row, so the linear scan's first match is the only match.
    for (const ProductDeviceFacts& facts : kCatalogue) {
        if (facts.productId == productId) return &facts;
    }
    // A caller must check for null before using the result.
    return nullptr;
}

// The identity, version and speed facts are copied into the options. Fields not set here keep the
// values GenericBulkOptions gives them.
GenericBulkOptions GenericOptionsFor(const ProductDeviceFacts& facts) {
    GenericBulkOptions options;
    options.vendorId = facts.vendorId;
    options.productId = facts.productId;
    options.bcdDevice = facts.bcdDevice;
    options.bcdUSB = facts.bcdUSB;
    // Both strings are cleared, so neither keeps the value GenericBulkOptions starts with.
    options.manufacturer.clear();
    options.product.clear();
    // Only the IN packet size is taken, but every row has equal IN and OUT sizes: 64, or 512 for
    // the two high-speed rows.
    options.bulkMaxPacket = facts.bulkInMaxPacket;
    // The qualifier is enabled only for rows marked high speed, here the two with bcdUSB 0x0200.
    options.qualifier = facts.speed == UsbSpeed::High;
    // The oldest controllers (the classic bulk frames, no streamed memory)
    // have their two bulk endpoints only.
    options.interruptEndpoints = facts.echoPayloadLength != 0;
    return options;
}

}  // namespace devices
