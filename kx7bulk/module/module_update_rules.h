// The display module update's decisions that need no device: the file's
// header against the module it is for, the image the loader gets (the
// payload without its trailing fill bytes, in whole 32-bit words), the
// sectors the block writing counts, and where a write resumes after a
// failed block.
#pragma once

#include "kx7bulk/firmware_format/firmware_header.h"
#include "platform/core/types.h"

namespace kx7bulk::module_update {

// Result codes of the module update (the 0x4000nn family; a bad checksum
// is the classic 11).
enum ModuleUpdateResult : ULONG {
    kSuccess = 0x400001,
    kNoMemory = 0x400006,
    kBadLength = 0x400007,
    kChecksumWrong = 11,
    kTagMismatch = 0x40000D,
    kNotForThisModule = 0x40000F,
    kWrongStart = 0x40001D,
    kCannotResume = 0x40002E,  // also: store size or read chunk 0
    kConnectFailed = 0x400038,
    kPrepareWriteFailed = 0x400039,   // 0x39
    kFlashClockFailed = 0x40003A,     // 0x35
    kFlashOpcodesFailed = 0x40003B,   // 0x3A
    kEraseFailed = 0x40003D,          // 0x42
    kSessionKeyFailed = 0x40003E,     // 0x4B
    kConfigWordAFailed = 0x40003F,    // 0x4C
    kConfigWordBFailed = 0x400040,    // 0x4D
    kImageLengthFailed = 0x400041,    // 0x3C
    kImageCrcFailed = 0x400042,       // 0x3E
    kImageStartFailed = 0x400043,     // 0x40
    kErasePositionFailed = 0x400044,  // 0x3B before the erase
    kWritePositionFailed = 0x400045,  // 0x3B before the writes
    kWriteFailed = 0x400046,
    kVerifyFailed = 0x400047,         // 0x47
    kStartFailed = 0x400048,          // 0x4A
    kDisconnectFailed = 0x40004A,
    kLinkUnknown = 0x40004E,
    kNoModuleBehindBridge = 0x400050,
};

// The clock selectors a module runs with and the processor tag of each.
inline constexpr ULONG kClockSelector16 = 16;
inline constexpr ULONG kClockSelector32 = 32;
inline constexpr UCHAR kTagForClock16[4] = {'Q', '9', '0', 'A'};
inline constexpr UCHAR kTagForClock32[4] = {'Q', '9', '0', 'B'};
inline constexpr ULONG kModuleFileFamily = 8;

struct MODULE_FILE_TARGET {
    ULONG productCode;
    ULONG clockSelector;
    ULONG appStartAddress;
    ULONG flashEndAddress;
};

// The variant a module product's files carry; 0 for a product that has no module.
ULONG ModuleFileVariant(ULONG productCode);

// 0 when a file with this (recognised) header and payload length is for
// the target; else the result code, checked in this order: product, clock
// selector and tag, variant, family, start address, payload length.
ULONG CheckModuleFileHeader(const MODULE_FILE_TARGET& target, const firmware::FIRMWARE_FILE_HEADER& header,
                            ULONG payloadLength);

// The image length the loader gets: the payload without its trailing
// `fillByte` bytes (one byte stays at least), rounded up to a multiple of
// 4. The rounding takes back stripped fill bytes; where the payload itself
// ends before the rounded length, the image is padded with `fillByte`.
// 0 for an empty payload.
ULONG ModuleImageLength(const UCHAR* payload, ULONG length, UCHAR fillByte);

// The address of sector `index` of the block writing, as the loader's
// sectors are counted: (appStartAddress AND sectorSize) + sectorSize ×
// index. This is the start of the sector that holds appStartAddress, then
// of the following ones, only when the values make it an align-down
// (checked at compile time for every module product's record).
constexpr ULONG ModuleSectorAddress(ULONG appStartAddress, ULONG sectorSize, ULONG index) {
    return (appStartAddress & sectorSize) + sectorSize * index;
}
constexpr bool ModuleSectorAddressAlignsDown(ULONG appStartAddress, ULONG sectorSize) {
    return sectorSize != 0 && (sectorSize & (sectorSize - 1)) == 0 &&
           ModuleSectorAddress(appStartAddress, sectorSize, 0) == (appStartAddress & ~(sectorSize - 1));
}

// The sectors the update erases from the first sector address.
inline constexpr ULONG kErasedSectors = 15;

struct MODULE_SECTOR_LAYOUT {
    ULONG firstSectorAddress;
    ULONG appStartAddress;
    ULONG sectorSize;
    ULONG writeBlock;
};

// Where the writing starts again after a failed block in sector `index`
// (whose address is `sectorAddress`): what the loader set-up erases and
// where it writes from, and the image offset that goes there.
struct MODULE_RESUME {
    ULONG eraseStart;
    ULONG eraseCount;
    ULONG writeAddress;
    ULONG imageOffset;
};
// False (kCannotResume) beyond the fifteenth sector.
bool ModuleResumePoint(const MODULE_SECTOR_LAYOUT& layout, ULONG index, ULONG sectorAddress, MODULE_RESUME* resume);

// Whether try `index` (from 0) of `tries` runs at the lowered speed: the
// last three, when there are at least five.
constexpr bool IsLoweredTry(ULONG tries, ULONG index) { return tries >= 5 && index + 3 >= tries; }

}  // namespace kx7bulk::module_update
