// The firmware file: a 128-byte header, then the image. All header integers
// are 32-bit little-endian. A plain file reads "FWFG"; a file whose payload
// is scrambled reads "FZFG" until it is unscrambled. The whole file, padded
// with zero bytes to whole 32-bit words, sums to zero (the balance word at
// 124 makes it so).
#pragma once

#include <cstddef>
#include <span>

#include "platform/core/types.h"

namespace firmware {

#pragma pack(push, 1)
struct FIRMWARE_FILE_HEADER {
    UCHAR magic[4];             // "FWFG" or "FZFG"
    UCHAR reserved4[4];
    ULONG mustBeZero;           // 8
    UCHAR reserved12[64];
    ULONG family;               // 76: classic 2, 3, 4, 5; second family 2, 4, 8
    ULONG storedChecksum;       // 80: what a classic update stores in the device
    UCHAR reserved84[8];
    ULONG minimumVersion;       // 92: the oldest image a second-family application update accepts
    UCHAR processorTag[4];      // 96: "PIC ", "PICM", "LM4F", "LPCU", "LPCB", "LPC1", "LPC2", "LPCM"
    ULONG variant;              // 100
    ULONG imageVersion;         // 104
    UCHAR skipBytes[4];         // 108: their sum mod 256 is the keystream skip count
    UCHAR rotationSeedBytes[4]; // 112: their sum is the rotation seed
    ULONG startAddress;         // 116: second family
    UCHAR reserved120[4];
    ULONG balance;              // 124
};
#pragma pack(pop)
static_assert(sizeof(FIRMWARE_FILE_HEADER) == 128);
static_assert(offsetof(FIRMWARE_FILE_HEADER, mustBeZero) == 8);
static_assert(offsetof(FIRMWARE_FILE_HEADER, family) == 76);
static_assert(offsetof(FIRMWARE_FILE_HEADER, storedChecksum) == 80);
static_assert(offsetof(FIRMWARE_FILE_HEADER, minimumVersion) == 92);
static_assert(offsetof(FIRMWARE_FILE_HEADER, processorTag) == 96);
static_assert(offsetof(FIRMWARE_FILE_HEADER, variant) == 100);
static_assert(offsetof(FIRMWARE_FILE_HEADER, imageVersion) == 104);
static_assert(offsetof(FIRMWARE_FILE_HEADER, skipBytes) == 108);
static_assert(offsetof(FIRMWARE_FILE_HEADER, rotationSeedBytes) == 112);
static_assert(offsetof(FIRMWARE_FILE_HEADER, startAddress) == 116);
static_assert(offsetof(FIRMWARE_FILE_HEADER, balance) == 124);

inline constexpr std::size_t kHeaderBytes = sizeof(FIRMWARE_FILE_HEADER);
inline constexpr UCHAR kPlainMagic[4] = {'F', 'W', 'F', 'G'};
inline constexpr UCHAR kScrambledMagic[4] = {'F', 'Z', 'F', 'G'};
inline constexpr std::size_t kBalanceOffset = offsetof(FIRMWARE_FILE_HEADER, balance);

// The sum, modulo 2^32, of the bytes read as little-endian 32-bit words,
// the last one padded with zero bytes.
ULONG wordSum(std::span<const UCHAR> bytes);
// Writes the balance word (the file must hold a header) so that the whole
// file sums to zero as wordSum reads it.
void writeBalance(std::span<UCHAR> file);

}  // namespace firmware
