// The two record formats of the applications' emulated EEPROM (flash pages
// the firmware uses as a record store), looked up in a page already read.
// Pure functions: no device, no lock.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace peldfu {

inline constexpr ULONG kEepromRecordBytes = 8;
inline constexpr ULONG kEepromIdsPerRecord = 6;
inline constexpr USHORT kEepromEndOfRecords = 0xFFFF;

// Version 2: 8-byte records from offset 0, a big-endian base ID and the
// values of IDs base to base + 5; base 0xFFFF ends the written part; the
// last record covering `id` wins. *value starts as `fillByte`, and bytes 2
// to 7 of `recordCopy` too; a match copies its record there with the base
// ID little-endian in bytes 0 and 1. `length` other than `pageSize`:
// STATUS_INVALID_PARAMETER. Only whole records are looked at. Success when a
// record matched, STATUS_UNSUCCESSFUL otherwise.
NTSTATUS ST32DFUReadOneByteFromRawEEPROMDataVersion2(const UCHAR* page, ULONG length, ULONG pageSize,
                                                     UCHAR fillByte, USHORT id, PUCHAR value,
                                                     UCHAR recordCopy[kEepromRecordBytes]);

// Format 1: 2-byte pairs (key, value) from offset 0; a key equal to the
// fill byte ends the written part; the last pair of a key wins. *value
// starts as `fillByte`. `length` other than `pageSize`:
// STATUS_INVALID_PARAMETER. STATUS_UNSUCCESSFUL when the first key already
// ends the walk, success otherwise, found or not.
NTSTATUS ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(const UCHAR* page, ULONG length,
                                                                  ULONG pageSize, UCHAR fillByte, UCHAR key,
                                                                  PUCHAR value);

}  // namespace peldfu
