/*
 * Builds the lab's emulated controllers and works out what of their state is worth saving.
 * resolveProduct turns a person's text into a ProductChoice, and newDeviceRecord turns that choice
 * into a DeviceRecord with default versions and serial. makeDevice rebuilds a model from a record:
 * first the identity, serial number and versions, then the record's saved memory spans,
 * display-module flash and sectors. memoryChanges and moduleFlashChanges find what changed by
 * building a reference device from the same record without its saved state and comparing the two
 * with differingRuns. Every step that needs a record first finds its catalogue row through
 * factsFor.
 */
#include "tools/lab/emulated_products.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "devices/classic_bootloader_device.h"
#include "devices/catalogue_flash_device.h"
#include "devices/display_module_device.h"
#include "devices/module_store_image.h"
#include "devices/sector_storage_device.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/sector/sector_records.h"
#include "tools/arguments/number_text.h"
#include "tools/lab/hid_products.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

using devices::ClassicBootloaderDevice;
using devices::ProductDeviceFacts;
using devices::SecondFamilyDevice;

// What the devices answer until a person says otherwise.
constexpr USHORT kClassicBootloaderVersion = 0x0105;
constexpr USHORT kClassicFirmwareVersion = 0x0100;
constexpr USHORT kFamilyBootloaderVersion = 0x0102;
constexpr USHORT kFamilyFirmwareVersion = 0x0203;
// The firmware version a module controller's display module starts with
// (its store's tag 100).
constexpr USHORT kModuleFirmwareVersion = 0x0100;
// Memory runs closer than this are kept as one.
constexpr ULONG kSpanGap = 16;
// The display module's serial flash, as the lab's modules have it.
constexpr ULONG kModuleFlashBytes = devices::ModuleSerialFlash::kDefaultBytes;

// The descriptor the device itself gives.
USB_DEVICE_DESCRIPTOR descriptorOf(const ProductDeviceFacts& facts) {
    // A throwaway device is built only to read its descriptor, so the product code and profile
    // come from exactly what the emulated device would report.
    return devices::GenericBulkDevice(devices::GenericOptionsFor(facts)).deviceDescriptor();
}

// The code comes from the descriptor rather than a table, so a record's product code can be
// checked against its product ID (see factsFor).
ULONG productCodeOf(const ProductDeviceFacts& facts) {
    const USB_DEVICE_DESCRIPTOR descriptor = descriptorOf(facts);
    return kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor);
}

// Each call rebuilds the profile; callers keep the result in a local and read basic() and
// extended() from it.
ProfileRecords profileOf(const ProductDeviceFacts& facts) {
    return ProfileRecords(productCodeOf(facts), descriptorOf(facts), facts.bulkInMaxPacket, facts.bulkOutMaxPacket);
}

// Yields nullopt for text that does not parse, with 0xFFFFFFFF passed as the upper bound, so the
// result fits a ULONG.
std::optional<ULONG> parseNumber(std::string_view text, int base) {
    const std::optional<std::uint64_t> value = toolargs::parseDigits(text, base, 0xFFFFFFFF);
    if (!value) return std::nullopt;
    return ULONG(*value);
}

// Fills at most four bytes, least significant first; any bytes past the fourth stay zero. For
// example, littleEndian(0x12345678, 8) gives 78 56 34 12 00 00 00 00.
std::vector<UCHAR> littleEndian(ULONG value, std::size_t bytes) {
    std::vector<UCHAR> out(bytes);
    for (std::size_t i = 0; i < bytes && i < 4; ++i) out[i] = UCHAR(value >> (8 * i));
    return out;
}

// The module's identity is derived only from the record's serial, so a module rebuilt from the
// same record gets the same factory store.
devices::ModuleStoreIdentity moduleIdentity(const DeviceRecord& record) {
    devices::ModuleStoreIdentity identity;
    // Stored least significant byte first: shown, it reads 5A:1B and the serial.
    identity.address = {UCHAR(record.serial), UCHAR(record.serial >> 8), UCHAR(record.serial >> 16),
                        UCHAR(record.serial >> 24), 0x1B, 0x5A};
    identity.firmwareVersion = kModuleFirmwareVersion;
    return identity;
}

// The serial and firmware version are poked after construction, which is before makeDevice pokes
// the saved spans, so saved memory overrides them.
std::shared_ptr<ClassicBootloaderDevice> makeClassic(const DeviceRecord& record, const ProductDeviceFacts& facts) {
    const ProfileRecords profile = profileOf(facts);
    const BASIC_DEVICE_CAPS& caps = profile.basic();
    // The catalogue gives identity, pipes and memory map; how the bootloader
    // frames its answers and writes follows the product's record, so that
    // the driver can update the device.
    devices::ClassicBootloaderOptions options;
    options.bus = devices::GenericOptionsFor(facts);
    options.bus.serial = serialString(record.serial);
    options.answerLength = caps.answerLength;
    options.flashWriteBlock = caps.flashMaxTransfer;
    if (facts.eeprom) options.eepromBase = USHORT(facts.eeprom->first);
    // Clamped to at least 1, so a profile that leaves the unit at 0 still gives a unit of one.
    options.eepromAddressUnit = std::max<ULONG>(caps.eepromAddressUnit, 1);
    options.bootloaderVersion = record.bootloaderVersion;
    options.bootloaderPid = USHORT(caps.bootloaderPid);
    options.startInBootloader = caps.bootloaderAtStart != 0;
    auto device = std::make_shared<ClassicBootloaderDevice>(options);

    // The serial is written into memory only when the profile says it is readable from memory
    // space 1; otherwise the device carries it only in its USB string.
    if (caps.serialNumberReadable && caps.serialMemorySpace == 1) {
        device->poke(caps.serialAddress, littleEndian(record.serial, 4));
    }
    // The version's byte order follows the profile. For example, 0x0100 is stored as 00 01 when
    // little-endian and as 01 00 otherwise.
    const UCHAR low = UCHAR(record.firmwareVersion), high = UCHAR(record.firmwareVersion >> 8);
    const std::vector<UCHAR> version =
        caps.firmwareVersionLittleEndian ? std::vector<UCHAR>{low, high} : std::vector<UCHAR>{high, low};
    device->poke(caps.firmwareVersionAddress, version);
    return device;
}

// Options are assembled once and then copied into whichever device class the profile picks, so
// every variant shares the bus, versions, serial and stream setup.
std::shared_ptr<SecondFamilyDevice> makeSecondFamily(const DeviceRecord& record, const ProductDeviceFacts& facts,
                                                     const std::vector<MemoryRegion>& regions) {
    const ProfileRecords profile = profileOf(facts);
    const BASIC_DEVICE_CAPS& caps = profile.basic();
    const EXTENDED_DEVICE_CAPS& ext = profile.extended();
    devices::SecondFamilyOptions options;
    options.bus = devices::GenericOptionsFor(facts);
    options.bus.serial = serialString(record.serial);
    // Processor 0 plus the extra MCUs, capped at kMaxProcessors entries. With extraMcuCount 2
    // there are three version entries, each holding the record's versions.
    const std::size_t processors = 1 + std::min<std::size_t>(caps.extraMcuCount, kMaxProcessors - 1);
    options.firmwareVersions.assign(processors, record.firmwareVersion);
    options.bootloaderVersions.assign(processors, record.bootloaderVersion);
    options.serialBytes = littleEndian(record.serial, 8);
    options.unlockAnswer = facts.unlockAnswer.value_or(devices::kUnlockedAnswer);
    devices::ApplyCatalogueStream(options, facts);
    // A memory stream sends each processor's whole memory, upper region included.
    options.streamedMemory.clear();
    for (const MemoryRegion& region : regions) {
        // AddressRange is inclusive. A region from 0x1000 with length 0x400 streams 0x1000 to
        // 0x13FF.
        options.streamedMemory[region.processor] = devices::AddressRange{region.first, region.first + region.length - 1};
    }
    if (ext.blVersionViaStream) options.registers[USHORT(ext.blVersionRegister)] = record.bootloaderVersion;
    // It programs what the driver writes, echoing as the catalogue says; a
    // product with the sector storage keeps sectors as well.
    std::shared_ptr<SecondFamilyDevice> device;
    // A display module takes precedence over sector storage: a profile with both gets a
    // DisplayModuleDevice.
    if (caps.btDisplayModule != 0) {
        // The display module behind its UART bridge, clocked for selector
        // 16, with the store it leaves the factory with: its address made of
        // the device's serial number.
        devices::DisplayModuleDeviceOptions moduleOptions;
        moduleOptions.family = options;
        moduleOptions.family.captureId = facts.answerPacketId;
        moduleOptions.flash = devices::CatalogueFlashOptions(facts);
        // The module is clocked for selector 16, matching the existing comment above.
        moduleOptions.module.clockSelector = 16;
        moduleOptions.module.storeImage = devices::FactoryModuleStore(moduleIdentity(record));
        device = std::make_shared<devices::DisplayModuleDevice>(std::move(moduleOptions));
    } else if (ext.bulkFsService != 0) {
        devices::SectorStorageOptions sectorOptions;
        sectorOptions.family = options;
        sectorOptions.flash = devices::CatalogueFlashOptions(facts);
        device = std::make_shared<devices::SectorStorageDevice>(std::move(sectorOptions));
    } else {
        device = std::make_shared<devices::SecondFamilyFlashDevice>(options, devices::CatalogueFlashOptions(facts));
    }

    // The firmware version where the driver reads it: what an update of the
    // whole application area writes anew.
    if (const std::optional<FirmwareVersionPlace> place = firmwareVersionPlace(record)) {
        // The version is written to processor 0 at the place firmwareVersionPlace computes, so
        // encoding and decoding share one definition.
        device->poke(0, place->address, place->encode(record.firmwareVersion));
    }

    // The serial number as three 16-bit words: the low word, then one byte
    // in each of the next two (what the driver reassembles).
    const USHORT words[3] = {USHORT(record.serial), USHORT((record.serial >> 16) & 0xFF),
                             USHORT(record.serial >> 24)};
    // Serial 0x12345678 gives the words 0x5678, 0x0034 and 0x0012. Through the simulated EEPROM
    // these go to serialBase, serialBase+2 and serialBase+4. Otherwise they go into memory as the
    // bytes 78 56 34 00 12 00; a serialBase of 0 means neither is done.
    if (ext.serialViaSimEeprom) {
        for (USHORT i = 0; i < 3; ++i) {
            device->setSimulatedEeprom(USHORT(ext.serialBase + 2 * i), USHORT(ext.simEepromIndex), words[i]);
        }
    } else if (ext.serialBase != 0) {
        const UCHAR bytes[6] = {UCHAR(words[0]), UCHAR(words[0] >> 8), UCHAR(words[1]),
                                UCHAR(words[1] >> 8), UCHAR(words[2]), UCHAR(words[2] >> 8)};
        device->poke(0, ext.serialBase, bytes);
    }
    return device;
}

// Dispatches on the model's dynamic type. A model of neither family yields no bytes, so
// differingRuns then finds no runs for it.
std::vector<UCHAR> peekRegion(const devices::GenericBulkDevice& model, const MemoryRegion& region) {
    if (auto* classic = dynamic_cast<const ClassicBootloaderDevice*>(&model)) {
        // Classic memory is addressed with 16 bits, so the region start is truncated to a USHORT;
        // memoryRegions gives classic devices only the region from 0.
        return classic->peek(USHORT(region.first), region.length);
    }
    if (auto* family = dynamic_cast<const SecondFamilyDevice*>(&model)) {
        return family->peek(region.processor, region.first, region.length);
    }
    return {};
}

// The counterpart of peekRegion; a model of neither family is left untouched.
void pokeSpan(devices::GenericBulkDevice& model, const MemorySpan& span) {
    if (auto* classic = dynamic_cast<ClassicBootloaderDevice*>(&model)) {
        classic->poke(USHORT(span.address), span.bytes);
    } else if (auto* family = dynamic_cast<SecondFamilyDevice*>(&model)) {
        family->poke(span.processor, span.address, span.bytes);
    }
}

}  // namespace

// The runs where `now` differs from `before`, as spans from `first` on.
std::vector<MemorySpan> differingRuns(UCHAR processor, ULONG first, const std::vector<UCHAR>& now,
                                      const std::vector<UCHAR>& before) {
    // Scans both buffers together and stops at the shorter one's end.
    std::vector<MemorySpan> spans;
    std::size_t i = 0;
    while (i < now.size() && i < before.size()) {
        if (now[i] == before[i]) {
            ++i;
            continue;
        }
        // A run ends where kSpanGap equal bytes follow.
        std::size_t end = i + 1, equal = 0;
        while (end < now.size() && equal < kSpanGap) {
            equal = now[end] == before[end] ? equal + 1 : 0;
            ++end;
        }
        // Trailing equal bytes are dropped, so a run always ends on a differing byte. With
        // differences at offsets 0 and 5 and equal bytes after them, the scan stops at end 22 with
        // equal 16. Trimming gives end 6, so the span holds bytes 0 to 5, including the unchanged
        // bytes 1 to 4.
        end -= equal;
        spans.push_back(MemorySpan{processor, ULONG(first + i),
                                   std::vector<UCHAR>(now.begin() + std::ptrdiff_t(i), now.begin() + std::ptrdiff_t(end))});
        // The next search resumes after the trimmed run; the dropped equal bytes are simply
        // rescanned.
        i = end;
    }
    return spans;
}

// Any family other than Classic is named "second family".
const char* toString(DeviceFamily family) {
    return family == DeviceFamily::Classic ? "classic" : "second family";
}

namespace {

// The composite flight controllers: "fsim:yoke", "fsim:pilot",
// "fsim:copilot", or their product IDs.
std::optional<ProductChoice> fsimProduct(std::string_view text) {
    // "fsim:" and then a "0x" or "0X" prefix are stripped, so "fsim:0x040e", "040E" and "yoke" all
    // match. Without "fsim:", a bare name or ID still matches, and fsim choices win before the
    // bulk catalogue is consulted.
    std::string_view name = text.starts_with("fsim:") ? text.substr(5) : text;
    if (name.starts_with("0x") || name.starts_with("0X")) name = name.substr(2);
    struct Named {
        std::string_view name;
        std::string_view productId;
        ULONG productCode;
    };
    static constexpr Named kNames[] = {{"yoke", "0409", 7}, {"pilot", "040E", 10}, {"copilot", "040F", 11}};
    for (const Named& named : kNames) {
        // The input is upper-cased character by character and compared with the table's upper-case
        // IDs, so a mixed-case ID matches.
        const bool byId = name.size() == 4 && std::equal(name.begin(), name.end(), named.productId.begin(),
                                                          [](char a, char b) { return std::toupper(a) == b; });
        // The fsim choice carries neither bulk facts nor HID facts; newDeviceRecord takes its
        // product ID from fsimProductId instead.
        if (name == named.name || byId) return ProductChoice{named.productCode, nullptr, DeviceKind::Fsim, nullptr};
    }
    // Only text that names the flight controllers explicitly is an error; other text returns
    // nullopt so resolveProduct can try the other kinds.
    if (text.starts_with("fsim:")) {
        throw LabError(fmt::format("\"{}\" is no flight controller: fsim:yoke, fsim:pilot or fsim:copilot", text));
    }
    return std::nullopt;
}

}  // namespace

// Must stay in step with fsimProduct's table: the same three codes and product IDs.
USHORT fsimProductId(ULONG productCode) {
    switch (productCode) {
        case 7: return 0x0409;
        case 10: return 0x040E;
        case 11: return 0x040F;
        default: return 0;
    }
}

ProductChoice resolveProduct(std::string_view text) {
    // Order of tries: flight controllers, then "hid:", then a bare number.
    if (auto fsim = fsimProduct(text)) return *fsim;
    if (text.starts_with("hid:")) {
        const devices::HidProductFacts& hid = resolveHidProduct(text);
        return ProductChoice{hidProductCode(hid), nullptr, DeviceKind::Hid, &hid};
    }
    std::optional<ULONG> code, productId;
    // The form decides the reading. A "0x" prefix means a hexadecimal ID. One or two characters
    // mean a decimal code ("3"). Exactly four characters mean a hexadecimal ID ("B363"). Any other
    // length, such as "123", is rejected.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        productId = parseNumber(text.substr(2), 16);
    } else if (text.size() <= 2) {
        code = parseNumber(text, 10);
    } else if (text.size() == 4) {
        productId = parseNumber(text, 16);
    }
    if (!code && !productId) {
        throw LabError(fmt::format("\"{}\" is neither a product code (1 to {}) nor a product ID (0xB363 or B363)",
                                   text, kx7bulk::kLastProductCode));
    }
    if (productId) {
        // IDs above 0xFFFF fit no USB product ID; they skip both lookups and reach the "no
        // product" error.
        const ProductDeviceFacts* facts = *productId <= 0xFFFF ? devices::FindProductDevice(USHORT(*productId)) : nullptr;
        if (facts == nullptr && *productId <= 0xFFFF &&
            (devices::findHidProduct(USHORT(*productId)) != nullptr ||
             devices::findAxisModeProduct(USHORT(*productId)) != nullptr)) {
            // The original text, prefix included, is passed so the HID resolver reads the same ID.
            const devices::HidProductFacts& hid = resolveHidProduct(text);
            return ProductChoice{hidProductCode(hid), nullptr, DeviceKind::Hid, &hid};
        }
        if (facts == nullptr) throw LabError(fmt::format("no product has product ID 0x{:04X}", *productId));
        return ProductChoice{productCodeOf(*facts), facts, DeviceKind::Bulk, nullptr};
    }
    // A code is checked against the driver's range before the table is scanned. Within range, the
    // first identifiable row with that code whose product ID is in the device catalogue is used.
    if (*code < 1 || *code > kx7bulk::kLastProductCode) {
        throw LabError(fmt::format("product code {} is not one of the bulk driver's (1 to {})", *code,
                                   kx7bulk::kLastProductCode));
    }
    for (const kx7bulk::ProductRow& row : kx7bulk::identifiableProducts()) {
        if (row.productCode != *code) continue;
        if (const ProductDeviceFacts* facts = devices::FindProductDevice(row.productId)) {
            return ProductChoice{*code, facts, DeviceKind::Bulk, nullptr};
        }
    }
    // Reached when every row with the code lacks a catalogue device, or no row has the code at
    // all.
    throw LabError(fmt::format("product code {} has no product ID: no device is ever identified as it", *code));
}

const ProductDeviceFacts& factsFor(const DeviceRecord& record) {
    const ProductDeviceFacts* facts = devices::FindProductDevice(record.productId);
    // A state-file record is accepted only when its product ID is in the catalogue and the code
    // derived from that device's descriptor equals the saved code.
    if (facts == nullptr || productCodeOf(*facts) != record.productCode) {
        throw StateFileError(fmt::format("device {}: product ID 0x{:04X} with product code {} is no product the lab knows",
                                         record.id, record.productId, record.productCode));
    }
    return *facts;
}

DeviceFamily familyOf(const ProductDeviceFacts& facts) {
    // Devices with no echo payload are treated as the classic bootloader; any non-zero length
    // means second family.
    return facts.echoPayloadLength == 0 ? DeviceFamily::Classic : DeviceFamily::SecondFamily;
}

DeviceRecord newDeviceRecord(const ProductChoice& product, unsigned id, const Placement& placement,
                             std::optional<ULONG> serial) {
    DeviceRecord record;
    record.id = id;
    record.productCode = product.productCode;
    if (product.kind == DeviceKind::Fsim) {
        record.kind = DeviceKind::Fsim;
        record.productId = fsimProductId(product.productCode);
        // The default serial packs the product ID above the low 16 bits of the device number.
        // Product 0xB363 as device 2 gets 0xB3630002, shown as "B3630002".
        record.serial = serial.value_or(ULONG(record.productId) << 16 | (id & 0xFFFF));
        record.placement = placement;
        return record;
    }
    if (product.kind == DeviceKind::Hid) {
        record.kind = DeviceKind::Hid;
        record.productId = product.hidFacts->productId;
        record.revision = product.hidFacts->bcdDevice;
        record.serial = serial.value_or(ULONG(record.productId) << 16 | (id & 0xFFFF));
        record.placement = placement;
        // A HID controller's default answers are seeded from its serial, so the serial must be
        // settled first.
        record.hid = newHidState(record.serial);
        return record;
    }
    // Bulk choices rely on product.facts being set, which resolveProduct does for every
    // DeviceKind::Bulk choice.
    record.productId = product.facts->productId;
    record.serial = serial.value_or(ULONG(product.facts->productId) << 16 | (id & 0xFFFF));
    record.placement = placement;
    const bool classic = familyOf(*product.facts) == DeviceFamily::Classic;
    record.bootloaderVersion = classic ? kClassicBootloaderVersion : kFamilyBootloaderVersion;
    record.firmwareVersion = classic ? kClassicFirmwareVersion : kFamilyFirmwareVersion;
    return record;
}

std::vector<MemoryRegion> memoryRegions(const DeviceRecord& record) {
    const ProductDeviceFacts& facts = factsFor(record);
    // A classic device keeps its whole 64 KiB map from address 0 on processor 0.
    if (familyOf(facts) == DeviceFamily::Classic) return {MemoryRegion{0, 0, 0x10000}};
    const ProfileRecords profile = profileOf(facts);
    const EXTENDED_DEVICE_CAPS& ext = profile.extended();
    // The upper region's bytes count only when it is present. For example, flash 0x0000 to 0x7FFF
    // with 4 upper pages of 256 bytes gives a region length of 0x8400.
    auto upper = [](ULONG present, ULONG pages, ULONG pageSize) { return present != 0 ? pages * pageSize : 0; };
    std::vector<MemoryRegion> regions;
    regions.push_back(MemoryRegion{0, facts.flash.first,
                                   facts.flash.last - facts.flash.first + 1 +
                                       upper(ext.upperRegionPresent, ext.upperRegionPages, ext.upperPageSize)});
    // Extra processors are capped, as in makeSecondFamily. Entries that are not present, or whose
    // end lies below their start, get no region.
    const UCHAR extra = std::min<UCHAR>(profile.basic().extraMcuCount, kMaxProcessors - 1);
    for (UCHAR p = 1; p <= extra; ++p) {
        const MCU_CAPS_ENTRY& mcu = ext.mcu[p];
        if (!mcu.present || mcu.flashEndAddress < mcu.flashStartAddress) continue;
        regions.push_back(MemoryRegion{p, mcu.flashStartAddress,
                                       mcu.flashEndAddress - mcu.flashStartAddress + 1 +
                                           upper(mcu.upperRegionPresent, mcu.upperRegionPages, mcu.upperPageSize)});
    }
    return regions;
}

std::shared_ptr<devices::GenericBulkDevice> makeDevice(const DeviceRecord& record) {
    const ProductDeviceFacts& facts = factsFor(record);
    // Regions are computed from the record before any memory is restored, so saved spans are
    // checked against the product's layout rather than against their own contents.
    const std::vector<MemoryRegion> regions = memoryRegions(record);
    std::shared_ptr<devices::GenericBulkDevice> device;
    if (familyOf(facts) == DeviceFamily::Classic) {
        device = makeClassic(record, facts);
    } else {
        device = makeSecondFamily(record, facts, regions);
    }
    for (const MemorySpan& span : record.memory) {
        // The end is computed in 64 bits, so a span near the top of the address space cannot wrap
        // around and pass the test.
        const bool inside = std::any_of(regions.begin(), regions.end(), [&](const MemoryRegion& region) {
            return span.processor == region.processor && span.address >= region.first &&
                   std::uint64_t(span.address) + span.bytes.size() <= std::uint64_t(region.first) + region.length;
        });
        if (!inside) {
            throw StateFileError(fmt::format("device {}: the saved memory at 0x{:X} ({} bytes, processor {}) lies "
                                             "outside the device's memory",
                                             record.id, span.address, span.bytes.size(), span.processor));
        }
        pokeSpan(*device, span);
    }
    // Module flash and sectors are only restored after memory, and only into a model of the
    // matching class. Saved state for a product without them is an error rather than being
    // dropped.
    if (!record.moduleFlash.empty()) {
        auto* module = dynamic_cast<devices::DisplayModuleDevice*>(device.get());
        if (module == nullptr) {
            throw StateFileError(fmt::format("device {}: saved display-module flash, but product code {} has no module",
                                             record.id, record.productCode));
        }
        for (const MemorySpan& span : record.moduleFlash) {
            if (std::uint64_t(span.address) + span.bytes.size() > kModuleFlashBytes) {
                throw StateFileError(fmt::format("device {}: the saved module flash at 0x{:X} ({} bytes) lies outside "
                                                 "the module's {} bytes",
                                                 record.id, span.address, span.bytes.size(), kModuleFlashBytes));
            }
            module->loadModuleFlash(span.address, span.bytes);
        }
    }
    if (!record.sectors.empty()) {
        auto* storage = dynamic_cast<devices::SectorStorageDevice*>(device.get());
        if (storage == nullptr) {
            throw StateFileError(fmt::format("device {}: saved sectors, but product code {} keeps none", record.id,
                                             record.productCode));
        }
        const devices::SectorStorageOptions& geometry = storage->sectorOptions();
        for (const SavedSector& sector : record.sectors) {
            if (sector.number > geometry.lastSector || sector.bytes.size() > geometry.sectorBytes) {
                throw StateFileError(fmt::format("device {}: saved sector {} ({} bytes) does not fit the device's "
                                                 "sectors 0 to {} of {} bytes",
                                                 record.id, sector.number, sector.bytes.size(), geometry.lastSector,
                                                 geometry.sectorBytes));
            }
            storage->setSector(sector.number, sector.bytes);
        }
    }
    return device;
}

std::vector<MemorySpan> moduleFlashChanges(const DeviceRecord& record, const devices::GenericBulkDevice& model) {
    auto* module = dynamic_cast<const devices::DisplayModuleDevice*>(&model);
    if (module == nullptr) return {};
    // The reference is the same record stripped of saved state, so the factory store and the
    // identity pokes count as unchanged and only real writes are reported.
    DeviceRecord fresh = record;
    fresh.memory.clear();
    fresh.sectors.clear();
    fresh.moduleFlash.clear();
    const std::shared_ptr<devices::GenericBulkDevice> reference = makeDevice(fresh);
    const auto& before = dynamic_cast<const devices::DisplayModuleDevice&>(*reference);
    // Module flash runs are reported with processor 0 and offsets from 0.
    return differingRuns(0, 0, module->moduleFlash(0, kModuleFlashBytes), before.moduleFlash(0, kModuleFlashBytes));
}

std::vector<SavedSector> sectorChanges(const devices::GenericBulkDevice& model) {
    std::vector<SavedSector> saved;
    auto* storage = dynamic_cast<const devices::SectorStorageDevice*>(&model);
    if (storage == nullptr) return saved;
    for (auto& [number, bytes] : storage->storedSectors()) {
        // `last` points at the final non-zero byte, and `last.base()` is one past it, so trailing
        // zeros are cut. A sector that is all zeros is skipped entirely.
        const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](UCHAR b) { return b != 0; });
        if (last == bytes.rend()) continue;
        saved.push_back(SavedSector{number, std::vector<UCHAR>(bytes.begin(), last.base())});
    }
    return saved;
}

std::optional<SectorStorageLimits> sectorStorageLimits(const DeviceRecord& record) {
    const ProfileRecords profile = profileOf(factsFor(record));
    const EXTENDED_DEVICE_CAPS& ext = profile.extended();
    if (ext.bulkFsService == 0) return std::nullopt;
    // The driver takes no more than its records' data field holds.
    return SectorStorageLimits{ext.word144, std::min<ULONG>(ext.flashBlockSize, kx7bulk::sector::kSectorDataBytes)};
}

std::vector<MemorySpan> memoryChanges(const DeviceRecord& record, const devices::GenericBulkDevice& model) {
    DeviceRecord fresh = record;
    fresh.memory.clear();
    fresh.sectors.clear();
    fresh.moduleFlash.clear();
    // The reference model carries the same serial, versions and identity pokes as `model` started
    // with, so those never show up as changes.
    const std::shared_ptr<devices::GenericBulkDevice> reference = makeDevice(fresh);
    std::vector<MemorySpan> spans;
    for (const MemoryRegion& region : memoryRegions(record)) {
        std::vector<MemorySpan> runs =
            differingRuns(region.processor, region.first, peekRegion(model, region), peekRegion(*reference, region));
        spans.insert(spans.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
    }
    return spans;
}

std::vector<UCHAR> FirmwareVersionPlace::encode(ULONG version) const {
    std::vector<UCHAR> out(bytes);
    // Byte i holds bits 8i to 8i+7, placed from the far end when big-endian. Version 0x0203
    // encodes as 02 03 with two big-endian bytes, and as 03 02 00 with three little-endian bytes.
    for (std::size_t i = 0; i < bytes; ++i) out[bigEndian ? bytes - 1 - i : i] = UCHAR(version >> (8 * i));
    return out;
}

ULONG FirmwareVersionPlace::decode(std::span<const UCHAR> stored) const {
    ULONG version = 0;
    // The inverse of encode. A stored buffer shorter than `bytes` leaves the missing high bytes at
    // zero.
    for (std::size_t i = 0; i < bytes && i < stored.size(); ++i) {
        version |= ULONG(stored[bigEndian ? bytes - 1 - i : i]) << (8 * i);
    }
    return version;
}

std::optional<FirmwareVersionPlace> firmwareVersionPlace(const DeviceRecord& record) {
    const ProductDeviceFacts& facts = factsFor(record);
    // A classic device, or a profile with no version address, has no place in memory;
    // makeSecondFamily then pokes no version.
    if (familyOf(facts) == DeviceFamily::Classic) return std::nullopt;
    const ProfileRecords profile = profileOf(facts);
    const ULONG address = profile.extended().firmwareVersionAddress64;
    if (address == 0) return std::nullopt;
    // The place covers the last two bytes of a packet of echoPayloadLength bytes that starts at
    // the version address.
    if (record.productCode == 24) return FirmwareVersionPlace{address + facts.echoPayloadLength - 2, 2, true};
    return FirmwareVersionPlace{address, 3, false};
}

ULONG programmedBytes(const devices::GenericBulkDevice& model) {
    // The updates of a module controller go to its display module.
    if (auto* module = dynamic_cast<const devices::DisplayModuleDevice*>(&model)) {
        return ULONG(module->bytesProgrammed() + module->firmwareBytesProgrammed());
    }
    if (auto* family = dynamic_cast<const devices::SecondFamilyFlashDevice*>(&model)) return family->bytesProgrammed();
    if (auto* classic = dynamic_cast<const ClassicBootloaderDevice*>(&model)) {
        // Every write command in the log counts as a full flashWriteBlock, so the total is the
        // number of writes times the block size.
        const std::vector<UCHAR> commands = classic->commands();
        const auto writes = std::count(commands.begin(), commands.end(), ClassicBootloaderDevice::kWriteFlash);
        return ULONG(writes) * classic->bootloaderOptions().flashWriteBlock;
    }
    return 0;
}

// Only SecondFamilyFlashDevice models report echoes; all others give nullopt.
std::optional<ULONG> echoedBytes(const devices::GenericBulkDevice& model) {
    // The display module programs without echoes.
    if (dynamic_cast<const devices::DisplayModuleDevice*>(&model) != nullptr) return std::nullopt;
    if (auto* family = dynamic_cast<const devices::SecondFamilyFlashDevice*>(&model)) return family->bytesEchoedBack();
    return std::nullopt;
}

std::u16string serialString(ULONG serial) {
    // Zero-padded to eight upper-case hex digits. Each ASCII character is widened unchanged into a
    // char16_t.
    const std::string text = fmt::format("{:08X}", serial);
    return std::u16string(text.begin(), text.end());
}

}  // namespace lab
