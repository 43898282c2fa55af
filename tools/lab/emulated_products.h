// The emulated controllers the lab plugs: which product a person means
// ("3", "0xB363", "B363"), the device model for a product (the classic
// bootloader or the second-family controller, with the product's identity
// and pipes from the device catalogue), its serial number and versions put
// where the driver reads them, and the device's memory as runs that differ
// from a freshly made device, so the state file keeps only what changed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "devices/generic_bulk_device.h"
#include "devices/hid_product_catalogue.h"
#include "devices/product_catalogue.h"
#include "tools/lab/state_file.h"

namespace lab {

enum class DeviceFamily { Classic, SecondFamily };
const char* toString(DeviceFamily family);

struct ProductChoice {
    ULONG productCode;                         // the bulk driver's, or the HID filter's for a HID controller
    const devices::ProductDeviceFacts* facts;  // a bulk product: the device it is plugged as
    DeviceKind kind;
    const devices::HidProductFacts* hidFacts;  // a HID controller: its catalogue row
};

// Which product a person means, of every kind the lab plugs: a product code
// of the bulk driver (decimal, 1 to 31), a product ID (hexadecimal, with or
// without "0x": the bulk driver's products first, then the HID
// controllers), "hid:" and a HID product code or product ID, or a composite
// flight controller ("fsim:yoke", "fsim:pilot", "fsim:copilot", or the
// product IDs 0409, 040E and 040F). Throws
// LabError naming what was not understood, or a code that no device is ever
// identified as.
ProductChoice resolveProduct(std::string_view text);
// A composite flight controller's product ID by its bus product code (7
// yoke, 10 pilot, 11 copilot sidestick); 0 for another code.
USHORT fsimProductId(ULONG productCode);
// The device catalogue's row of a saved device; throws StateFileError.
const devices::ProductDeviceFacts& factsFor(const DeviceRecord& record);
// Devices that only answer bulk frames have the classic bootloader.
DeviceFamily familyOf(const devices::ProductDeviceFacts& facts);

// A device record with the product's default versions (a HID controller's
// default answers) and, unless one is given, a serial number made of the
// product ID and the device number.
DeviceRecord newDeviceRecord(const ProductChoice& product, unsigned id, const Placement& placement,
                             std::optional<ULONG> serial);

// The model of a saved device: its identity, serial number and versions,
// then its saved memory runs and sectors. Throws StateFileError for a run outside the
// device's memory, or a saved sector the device does not have. Needs a
// machine (the product's capability profile).
std::shared_ptr<devices::GenericBulkDevice> makeDevice(const DeviceRecord& record);

struct MemoryRegion {
    UCHAR processor;
    ULONG first;
    ULONG length;
};
// The memory the lab keeps of a device: the classic device's whole 16-bit
// map; each processor's flash and upper region of a second-family device.
std::vector<MemoryRegion> memoryRegions(const DeviceRecord& record);

// The runs of `model`'s memory that differ from a device made afresh from
// `record` without its memory runs.
std::vector<MemorySpan> memoryChanges(const DeviceRecord& record, const devices::GenericBulkDevice& model);
// The runs where `now` differs from `before`, as spans from `first` on (a
// run ends at 16 equal bytes).
std::vector<MemorySpan> differingRuns(UCHAR processor, ULONG first, const std::vector<UCHAR>& now,
                                      const std::vector<UCHAR>& before);

// The sectors `model` keeps, each up to its last non-zero byte (a sector of
// zeros is as good as one never written); none for a device without the
// sector storage.
std::vector<SavedSector> sectorChanges(const devices::GenericBulkDevice& model);
// The runs of a display module's serial flash (its data store and its
// firmware) that differ from a module made afresh for `record`; none for a
// device without a module.
std::vector<MemorySpan> moduleFlashChanges(const DeviceRecord& record, const devices::GenericBulkDevice& model);

// The sector storage as the driver sees it from the product's capability
// record: sectors 0 to lastSector, at most largestLength bytes a request.
// None for a product without it (bulkFsService 0). Needs a machine.
struct SectorStorageLimits {
    ULONG lastSector;
    ULONG largestLength;
};
std::optional<SectorStorageLimits> sectorStorageLimits(const DeviceRecord& record);

// Where the driver reads a second-family device's firmware version in its
// memory (processor 0): the low three bytes, little-endian, at the record's
// version address; for code 24, which streams a packet from that address,
// two bytes big-endian at the packet's end. None for the devices that
// answer it otherwise.
struct FirmwareVersionPlace {
    ULONG address;
    std::size_t bytes;
    bool bigEndian;

    std::vector<UCHAR> encode(ULONG version) const;
    ULONG decode(std::span<const UCHAR> stored) const;
};
std::optional<FirmwareVersionPlace> firmwareVersionPlace(const DeviceRecord& record);

// The bytes the device has programmed into its flash since it was made
// (what the lab shows as an update's progress).
ULONG programmedBytes(const devices::GenericBulkDevice& model);
// The programmed bytes whose echoes the host has read back, for a device
// that echoes what it programs (a second-family controller); none for one
// that does not.
std::optional<ULONG> echoedBytes(const devices::GenericBulkDevice& model);

// The USB serial-number string: eight upper-case hexadecimal digits.
std::u16string serialString(ULONG serial);

}  // namespace lab
