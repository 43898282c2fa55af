/*
 * Resets and copies the statistics block. Reset clears every byte, then restores the header fields
 * that zeroing wiped.
 */
#include "qzHidFsimBus/device/statistics.h"

#include <algorithm>
#include <cstring>

namespace fsimbus {

void ResetAllStats(BUS_STATISTICS* statistics) {
    std::memset(static_cast<void*>(statistics), 0, sizeof(BUS_STATISTICS));
    statistics->version = kStatisticsVersion;
    statistics->size = kStatisticsBytes;
}

ULONG GetStats(const BUS_STATISTICS* statistics, void* buffer, ULONG length) {
    // A short buffer receives only a prefix of the block.
    const ULONG count = std::min<ULONG>(length, kStatisticsBytes);
    std::memcpy(buffer, static_cast<const void*>(statistics), count);
    return count;
}

}  // namespace fsimbus
