// The waits and elapsed times of the module's routines, on the machine's
// clock (interrupt time, 100 ns units).
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

inline void ModuleSleep(ULONG ms) {
    if (ms == 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000LL * LONGLONG(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A start mark for ModuleElapsedMs.
inline ULONGLONG ModuleClockNow() { return KeQueryInterruptTime(); }

inline ULONGLONG ModuleElapsedMs(ULONGLONG start) { return (KeQueryInterruptTime() - start) / 10'000ULL; }

}  // namespace kx7bulk
