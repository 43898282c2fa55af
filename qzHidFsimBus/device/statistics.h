// The statistics block (2100 bytes, little-endian 32-bit counters): handed
// whole to applications and saved as "DeviceStats". Counters are changed
// with interlocked operations and read without a lock, so a copy of the
// block may be torn between counters (never within one).
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace fsimbus {

inline constexpr ULONG kStatisticsVersion = 1;
inline constexpr ULONG kStatisticsBytes = 2100;
inline constexpr ULONG kReaderErrorCounters = 6;

struct BUS_STATISTICS {
    ULONG version;
    ULONG size;
    volatile LONG missedChildReports;         // packets that found no pending request on a present child
    ULONG reserved12[2];
    volatile LONG unsupportedDescriptorRequests;
    volatile LONG foreignPendingRequests;     // foreign requests in a child's pending-report queue
    volatile LONG foreignPipeTransfers;       // interrupt transfers on a pipe handle not the child's
    ULONG reserved32[6];
    // The reader's error counters: the first is never counted; then packets
    // out of order, without a slot, into a filled slot, deliveries stopped
    // after ten, and completions inside their own send.
    volatile LONG readerErrors[kReaderErrorCounters];
    volatile LONG completionsFoundListLockHeld;
    ULONG reserved84[(kStatisticsBytes - 84) / sizeof(ULONG)];
};
static_assert(sizeof(BUS_STATISTICS) == kStatisticsBytes);
static_assert(offsetof(BUS_STATISTICS, missedChildReports) == 8);
static_assert(offsetof(BUS_STATISTICS, unsupportedDescriptorRequests) == 20);
static_assert(offsetof(BUS_STATISTICS, foreignPendingRequests) == 24);
static_assert(offsetof(BUS_STATISTICS, foreignPipeTransfers) == 28);
static_assert(offsetof(BUS_STATISTICS, readerErrors) == 56);
static_assert(offsetof(BUS_STATISTICS, completionsFoundListLockHeld) == 80);

enum ReaderErrorCounter : ULONG {
    kReaderErrorUnused = 0,
    kReaderErrorOutOfOrder = 1,
    kReaderErrorNoSlot = 2,
    kReaderErrorSlotFilled = 3,
    kReaderErrorOverflow = 4,
    kReaderErrorInsideSend = 5,
};

// Version 1, size 2100, every counter zero.
void ResetAllStats(BUS_STATISTICS* statistics);
// Copies min(length, 2100) bytes of the block; returns the count copied.
ULONG GetStats(const BUS_STATISTICS* statistics, void* buffer, ULONG length);

}  // namespace fsimbus
