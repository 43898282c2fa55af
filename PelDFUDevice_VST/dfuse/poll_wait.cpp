/*
 * Puts the calling thread to sleep with a relative kernel delay, caps the waits a device asks for,
 * and reads interrupt time for elapsed-time traces.
 */
#include "PelDFUDevice_VST/dfuse/poll_wait.h"

#include <algorithm>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/time.h"

namespace peldfu {

void DfuSleepMs(ULONG milliseconds) {
    if (milliseconds == 0) return;
    LARGE_INTEGER interval;
    // A negative value means a relative wait: 5 ms becomes -50,000.
    interval.QuadPart = -LONGLONG(milliseconds) * 10000;  // relative, 100 ns units
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void DfuPollWait(ULONG pollTimeoutMs) { DfuSleepMs(std::min(pollTimeoutMs, kMaxPollWaitMs)); }

// Interrupt time is in 100 ns units, so dividing by 10,000 gives milliseconds.
ULONGLONG DfuNowMs() { return KeQueryInterruptTime() / 10000; }

}  // namespace peldfu
