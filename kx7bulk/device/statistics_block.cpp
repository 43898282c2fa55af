/*
 * Keeps the statistics block as raw bytes and reads and writes its counters as little-endian
 * 32-bit words, so the layout applications copy does not depend on the host's byte order or
 * alignment. Each public function holds the caller's spin lock, raised to DISPATCH_LEVEL, for its
 * whole access.
 */
#include "kx7bulk/device/statistics_block.h"

#include <cstring>


namespace kx7bulk {

namespace {

// Built byte by byte: the bytes 01 02 00 00 at the offset give 0x201, that is 513.
ULONG readWord(const STATISTICS_BLOCK* block, ULONG offset) {
    return ULONG(block->bytes[offset]) | ULONG(block->bytes[offset + 1]) << 8 |
           ULONG(block->bytes[offset + 2]) << 16 | ULONG(block->bytes[offset + 3]) << 24;
}

void writeWord(STATISTICS_BLOCK* block, ULONG offset, ULONG value) {
    for (ULONG i = 0; i < 4; ++i) block->bytes[offset + i] = static_cast<UCHAR>(value >> (8 * i));
}

}  // namespace

void ResetStatistics(PKSPIN_LOCK lock, STATISTICS_BLOCK* block) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    std::memset(block->bytes, 0, sizeof block->bytes);
    writeWord(block, kStatVersion, kStatisticsVersion);
    writeWord(block, kStatSize, kStatisticsBlockSize);
    KeReleaseSpinLock(lock, old);
}

void IncrementStatistic(PKSPIN_LOCK lock, STATISTICS_BLOCK* block, StatisticsOffset offset) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    // Read and write happen under one lock hold, so two increments cannot lose one; the count
    // wraps modulo 2^32, and 0xFFFFFFFF becomes 0.
    writeWord(block, offset, readWord(block, offset) + 1);
    KeReleaseSpinLock(lock, old);
}

ULONG ReadStatistic(PKSPIN_LOCK lock, const STATISTICS_BLOCK* block, StatisticsOffset offset) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    const ULONG value = readWord(block, offset);
    KeReleaseSpinLock(lock, old);
    return value;
}

void CopyStatistics(PKSPIN_LOCK lock, const STATISTICS_BLOCK* block, STATISTICS_BLOCK* out) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    std::memcpy(out->bytes, block->bytes, sizeof out->bytes);
    KeReleaseSpinLock(lock, old);
}

}  // namespace kx7bulk
