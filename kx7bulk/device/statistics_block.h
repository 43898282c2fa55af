// The device's statistics block: 2100 bytes that applications read byte
// for byte (version, size, then 32-bit little-endian counters). The
// reader's error counters sit at the same offsets as in the flight-sim bus
// driver's block, so one reader of the block serves both drivers.
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spinlock.h"

namespace kx7bulk {

inline constexpr ULONG kStatisticsVersion = 1;
inline constexpr ULONG kStatisticsBlockSize = 2100;

struct STATISTICS_BLOCK {
    UCHAR bytes[kStatisticsBlockSize];
};
static_assert(sizeof(STATISTICS_BLOCK) == kStatisticsBlockSize);

// Offsets of the counters this driver keeps.
enum StatisticsOffset : ULONG {
    kStatVersion = 0,
    kStatSize = 4,
    kStatReaderErrorsFirst = 56,  // first of the six reader error counters; never incremented
    kStatOutOfOrderPackets = 60,  // packets that arrived before the one expected
    kStatPacketsWithoutSequence = 64,
    kStatSlotTaken = 68,          // packets whose place in the ring had passed or was taken
    kStatRingOverflows = 72,      // packets more than the ring's size ahead
    kStatInlineCompletions = 76,  // read completions that ran inside their own send
    kStatInlineLockHeld = 80,     // of those, completions that found the list lock held
};
inline constexpr ULONG kReaderErrorCounters = 6;  // the words at 56 to 76

// Version 1, size 2100, every counter 0.
void ResetStatistics(PKSPIN_LOCK lock, STATISTICS_BLOCK* block);
void IncrementStatistic(PKSPIN_LOCK lock, STATISTICS_BLOCK* block, StatisticsOffset offset);
ULONG ReadStatistic(PKSPIN_LOCK lock, const STATISTICS_BLOCK* block, StatisticsOffset offset);
// The whole block as applications see it.
void CopyStatistics(PKSPIN_LOCK lock, const STATISTICS_BLOCK* block, STATISTICS_BLOCK* out);

}  // namespace kx7bulk
