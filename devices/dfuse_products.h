// The products an emulated ST bootloader can belong to: the chip's memory
// as each product's firmware leaves it (the option bytes' two user bytes or
// the application identity records in the one-time-programmable area, the
// firmware version at the top of the application, the manufacturing serial
// in an emulated-EEPROM page), with the page formats the firmware writes.
// One product of each kind the driver tells apart; the lab plugs them by
// name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dfuse_bootloader_device.h"

namespace devices {

struct DfuSeIdentityRecord {
    USHORT productId = 0xFFFF;
    USHORT vendorId = 0xFFFF;
    USHORT revision = 0xFFFF;
};
// 8-byte records (product, vendor, revision, 0xFFFF), little-endian.
std::vector<UCHAR> IdentityRecordBytes(const std::vector<DfuSeIdentityRecord>& records);

// A version-2 page: 8-byte records (big-endian base ID, six values), the
// rest of the page 0xFF.
struct EepromRecordV2 {
    USHORT baseId;
    std::array<UCHAR, 6> values;
};
std::vector<UCHAR> EepromPageVersion2(size_t pageSize, const std::vector<EepromRecordV2>& records);
// A format-1 page: (key, value) pairs, the rest 0xFF.
std::vector<UCHAR> EepromPageFormat1(size_t pageSize, const std::vector<std::pair<UCHAR, UCHAR>>& pairs);
// The page a firmware leaves with its serial (IDs f to f + 7, little-endian
// bytes) and ID byte (ID f − 1).
std::vector<UCHAR> SerialPageVersion2(size_t pageSize, ULONG firstId, ULONG64 serial, UCHAR idByte);
std::vector<UCHAR> SerialPageFormat1(size_t pageSize, UCHAR firstKey, ULONG64 serial, UCHAR idByte);

struct DfuSeProduct {
    std::string name;  // the lab's name
    // Identified by the option bytes (user bytes 4 and 6); the chip then
    // has no one-time-programmable segment.
    std::optional<std::pair<UCHAR, UCHAR>> optionUserBytes;
    // Identified by the one-time-programmable records.
    std::vector<DfuSeIdentityRecord> identityRecords;
    // The version block: its last 8 bytes end at `versionEnd` (0: none).
    ULONG versionEnd = 0;
    std::array<UCHAR, 8> versionTail{};
    // The emulated-EEPROM page (0: none).
    ULONG eepromPage = 0;
    std::vector<UCHAR> eepromBytes;
    ULONG flashBytes = 128 * 2048;
    std::u16string serialString = u"FFFFFFFEFFFF";
};

DfuSeBootloaderOptions OptionsFor(const DfuSeProduct& product);
// Writes the product's memory into a chip made with OptionsFor.
void WriteProduct(DfuSeBootloaderDevice& chip, const DfuSeProduct& product);
std::shared_ptr<DfuSeBootloaderDevice> MakeProductChip(const DfuSeProduct& product);

// The ST bootloader an application of (vendor, product) leaves behind when
// it reboots to DFU: the lab's product of that application when there is
// one (its version and serial with it), otherwise a chip whose identity
// records name the application and nothing more. For a controller's
// `rebootsInto`.
std::shared_ptr<DfuSeBootloaderDevice> MakeChipForApplication(USHORT vendorId, USHORT productId, USHORT revision);
// The lab's product MakeChipForApplication takes for that application;
// null when it makes a bare chip.
const DfuSeProduct* FindDfuSeProductForApplication(USHORT productId, USHORT revision);

// The lab's products, one of each kind.
const std::vector<DfuSeProduct>& DfuSeProducts();
const DfuSeProduct* FindDfuSeProduct(std::string_view name);

}  // namespace devices
