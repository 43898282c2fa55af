// The statistics block kept across device starts in the serial-named device
// key's binary value "DeviceStats", and the release-hardware line that
// reports the reader's error counters. The caller decides by the
// "LoadAndStoreStatsFromRegistry" switch whether to load and store.
// PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kReleaseStatisticsMessageId = 0x4008000D;        // "dev %1 %2."
inline constexpr ULONG kReleaseStatisticsErrorsMessageId = 0xC008000E;  // "device %1 ecode:%2."

// Resets the block, then takes the counters of a stored "DeviceStats" that
// is a block of this layout: exactly 2100 bytes whose header says version 1
// and size 2100. Anything else (no key, no value, another length or header)
// leaves the block reset: the header is never someone else's bytes, and
// counters of another layout are not read as ours.
void LoadStatisticsFromRegistry(WDFDEVICE device);
// Writes the whole block as "DeviceStats"; failures are only traced.
void StoreStatisticsToRegistry(WDFDEVICE device);
// The release line: "RelHW, ERRORS cStats: %u %u %u %u %u %u" (the six
// reader error counters) under 0xC008000E when any is non-zero, else
// "RelHW, cStats: ..." with the six zeros under 0x4008000D.
void LogReleaseStatistics(WDFDEVICE device);

}  // namespace kx7bulk
