// The query-repeat thread: when the companion driver did not answer at the
// device's start (it may load later), a system thread asks again one period
// after each unanswered round until the companion answers, the product
// turns out to have none, or the device stops. Started at the end of a
// successful start, run down at release.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kQueryRepeatPeriodMs = 1000;

// Runs down a thread that may still exist, then starts a new one and arms
// its timer for one period. A failure to create the thread, or to take its
// object (the thread is then stopped and waited for before this returns),
// is returned. PASSIVE_LEVEL.
NTSTATUS CreateStmDfuQueryRepeatThread(WDFDEVICE device);

// Takes the thread (atomically, so a thread is waited for once), signals
// its stop event and waits until it has ended; nothing when there is none.
// The thread waits on the stop event in every pause, so this returns as
// soon as a notification in progress does. PASSIVE_LEVEL.
void RunDownStmDfuQueryRepeatThread(WDFDEVICE device);

// The thread's body; `context` is the framework device.
void StmDfuQueryRepeatThread(PVOID context);

}  // namespace kx7bulk
