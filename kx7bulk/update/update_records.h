// The records an application hands to a firmware update and to a sector
// write, byte for byte as they arrive in the control request's buffer.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace kx7bulk {

#pragma pack(push, 1)

// The input of the update control request; copied before use.
struct UPDATE_REQUEST {
    WCHAR fileName[255];  // full kernel path; NUL-terminated at byte 508 before use
    UCHAR compareOnly;    // second family: compare, send nothing, report what would be written
    UCHAR reserved1[9];
    ULONG64 finishOnly;   // second family: 1 asks only for the finish command
    UCHAR reserved2[32];
};
static_assert(sizeof(UPDATE_REQUEST) == 560);
static_assert(offsetof(UPDATE_REQUEST, compareOnly) == 510);
static_assert(offsetof(UPDATE_REQUEST, finishOnly) == 520);
// The file name's last usable character: the update writes a NUL here.
inline constexpr size_t kUpdateFileNameTerminator = 508 / sizeof(WCHAR);

inline constexpr ULONG kSectorDataBytes = 4096;

// The single-sector write; also what a block write builds per block. The
// 0x1008-byte form stops before `processor` and means processor 0.
struct SECTOR_WRITE_RECORD {
    ULONG address;
    UCHAR data[kSectorDataBytes];
    ULONG length;     // must equal flashBlockSize
    ULONG processor;  // only in the 0x1060-byte form
    UCHAR reserved[0x1060 - 4108];
};
static_assert(offsetof(SECTOR_WRITE_RECORD, length) == 4100);
static_assert(offsetof(SECTOR_WRITE_RECORD, processor) == 4104);
static_assert(sizeof(SECTOR_WRITE_RECORD) == 0x1060);
inline constexpr ULONG kSectorWriteShortForm = 0x1008;

#pragma pack(pop)

}  // namespace kx7bulk
