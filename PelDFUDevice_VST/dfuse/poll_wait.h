// The waits a DfuSe device asks for, on the calling thread (PASSIVE_LEVEL).
#pragma once

#include "platform/core/types.h"

namespace peldfu {

// Each wait taken from a device's bwPollTimeout is capped here: real
// erases take well under a second, and a bad answer (up to 16,777,215 ms)
// must not stall the caller for hours.
inline constexpr ULONG kMaxPollWaitMs = 60000;

// Sleeps min(pollTimeoutMs, kMaxPollWaitMs); nothing for 0.
void DfuPollWait(ULONG pollTimeoutMs);
// Sleeps `milliseconds` (fixed delays of the driver's own).
void DfuSleepMs(ULONG milliseconds);
// Milliseconds since boot, for elapsed-time traces.
ULONGLONG DfuNowMs();

}  // namespace peldfu
