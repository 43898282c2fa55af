/*
 * Both lookups check that length equals pageSize, walk whole entries from offset 0 up to the end
 * marker and overwrite the result on every match, so the last match wins.
 */
#include "PelDFUDevice_VST/memory/eeprom_records.h"

#include <cstring>

namespace peldfu {

NTSTATUS ST32DFUReadOneByteFromRawEEPROMDataVersion2(const UCHAR* page, ULONG length, ULONG pageSize,
                                                     UCHAR fillByte, USHORT id, PUCHAR value,
                                                     UCHAR recordCopy[kEepromRecordBytes]) {
    *value = fillByte;
    // Bytes 0 and 1 keep the caller's contents until a record matches.
    std::memset(recordCopy + 2, fillByte, kEepromRecordBytes - 2);
    if (length != pageSize || page == nullptr) return STATUS_INVALID_PARAMETER;
    bool matched = false;
    // A trailing partial record is not a record: the walk stops before it.
    for (ULONG offset = 0; length - offset >= kEepromRecordBytes; offset += kEepromRecordBytes) {
        const UCHAR* record = page + offset;
        // The base is big-endian: the bytes 0x01, 0x10 give 0x0110.
        const USHORT base = static_cast<USHORT>((record[0] << 8) | record[1]);
        if (base == kEepromEndOfRecords) break;
        // ID 0x0113 with base 0x0110 is index 3, so its value is at byte 5; IDs below the base, or
        // 6 or more past it, are skipped.
        if (id < base || ULONG{id} - base >= kEepromIdsPerRecord) continue;
        *value = record[2 + (id - base)];
        std::memcpy(recordCopy, record, kEepromRecordBytes);
        recordCopy[0] = static_cast<UCHAR>(base);
        recordCopy[1] = static_cast<UCHAR>(base >> 8);
        matched = true;
    }
    return matched ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(const UCHAR* page, ULONG length,
                                                                  ULONG pageSize, UCHAR fillByte, UCHAR key,
                                                                  PUCHAR value) {
    *value = fillByte;
    if (length != pageSize || page == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG offset = 0;
    // A trailing odd byte is never read.
    for (; length - offset >= 2; offset += 2) {
        if (page[offset] == fillByte) break;
        if (page[offset] == key) *value = page[offset + 1];
    }
    // Offset 0 means the first key was the fill byte or the page is shorter than two bytes.
    return offset == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

}  // namespace peldfu
