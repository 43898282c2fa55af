/*
 * Pure checks and arithmetic of the module update: matching a firmware header to its target
 * module, sizing the loader's image, and finding where block writing resumes. None of it touches
 * the device.
 */
#include "kx7bulk/module/module_update_rules.h"

#include <cstring>

namespace kx7bulk::module_update {

// Products 18, 29 and 30 have module files; any other gets 0, which CheckModuleFileHeader refuses.
ULONG ModuleFileVariant(ULONG productCode) {
    switch (productCode) {
        case 18: return 2;
        case 29:
        case 30: return 7;
        default: return 0;
    }
}

ULONG CheckModuleFileHeader(const MODULE_FILE_TARGET& target, const firmware::FIRMWARE_FILE_HEADER& header,
                            ULONG payloadLength) {
    const ULONG variant = ModuleFileVariant(target.productCode);
    if (variant == 0) return kNotForThisModule;
    const UCHAR* tag = nullptr;
    if (target.clockSelector == kClockSelector16)
        tag = kTagForClock16;
    else if (target.clockSelector == kClockSelector32)
        tag = kTagForClock32;
    else
        return kLinkUnknown;
    // Only the first four bytes of processorTag are compared.
    if (std::memcmp(header.processorTag, tag, 4) != 0) return kTagMismatch;
    if (header.variant != variant) return kNotForThisModule;
    if (header.family != kModuleFileFamily) return kNotForThisModule;
    if (header.startAddress != target.appStartAddress) return kWrongStart;
    // A record whose end lies below its start takes nothing.
    const ULONG room = target.flashEndAddress > target.appStartAddress ? target.flashEndAddress - target.appStartAddress : 0;
    // With appStart 0x1000 and flash end 0x9000, a payload may be up to 0x8000 bytes.
    if (payloadLength > room) return kBadLength;
    return 0;
}

ULONG ModuleImageLength(const UCHAR* payload, ULONG length, UCHAR fillByte) {
    if (length == 0) return 0;
    // Stripping stops at one byte, so a payload of only fill bytes becomes a 4-byte image.
    ULONG kept = length;
    while (kept > 1 && payload[kept - 1] == fillByte) --kept;
    // Rounded, never past what a 32-bit length holds.
    return kept > 0xFFFFFFFCu ? 0xFFFFFFFCu : (kept + 3) & ~ULONG(3);
}

// Sector 2 with writeBlock 0x100 and sectorSize 0x1000 resumes at image offset 15 × 0x100 + 0x1000
// = 0x1F00, erasing 13 sectors.
bool ModuleResumePoint(const MODULE_SECTOR_LAYOUT& layout, ULONG index, ULONG sectorAddress, MODULE_RESUME* resume) {
    if (index >= kErasedSectors) return false;
    if (index == 0) {
        *resume = {layout.firstSectorAddress, kErasedSectors, layout.appStartAddress, 0};
        return true;
    }
    // The first sector holds the fifteen blocks above appStartAddress.
    *resume = {sectorAddress, kErasedSectors - index, sectorAddress,
               kErasedSectors * layout.writeBlock + layout.sectorSize * (index - 1)};
    return true;
}

}  // namespace kx7bulk::module_update
