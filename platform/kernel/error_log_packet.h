// The header of an error-log entry as drivers fill it in: a fixed 48-byte
// record, its dump words, then the insertion strings (NUL-terminated UTF-16)
// at StringOffset. Byte-exact, because drivers compute entry sizes and string
// offsets from sizeof and from the field layout.
#pragma once

#include <cstddef>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

// The largest entry IoAllocateErrorLogEntry hands out, header included.
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes of DumpData, a multiple of sizeof(ULONG)
    USHORT NumberOfStrings;
    USHORT StringOffset;  // from the start of the entry
    USHORT EventCategory;
    // Two bytes of padding precede ErrorCode: a 32-bit field is aligned to
    // four, so the message ID sits at 12, not 10.
    NTSTATUS ErrorCode;  // the message ID in the driver's message table
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];  // DumpDataSize bytes start here; the record is padded to 48
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
static_assert(offsetof(IO_ERROR_LOG_PACKET, MajorFunctionCode) == 0);
static_assert(offsetof(IO_ERROR_LOG_PACKET, RetryCount) == 1);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpDataSize) == 2);
static_assert(offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings) == 4);
static_assert(offsetof(IO_ERROR_LOG_PACKET, StringOffset) == 6);
static_assert(offsetof(IO_ERROR_LOG_PACKET, EventCategory) == 8);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, UniqueErrorValue) == 16);
static_assert(offsetof(IO_ERROR_LOG_PACKET, FinalStatus) == 20);
static_assert(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) == 24);
static_assert(offsetof(IO_ERROR_LOG_PACKET, IoControlCode) == 28);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
