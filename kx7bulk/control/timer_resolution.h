// The system timer resolution while any file object is open on any of the
// driver's devices: the first open requests the finest resolution (one unit
// of 100 ns), the last close releases the request. The count and the request
// are driver-wide (DRIVER_GLOBALS) and change together under one mutex, so
// the request is made once and released once whatever the order of opens
// and closes on different devices. PASSIVE_LEVEL.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

// One more open file object; the first requests the resolution.
void RaiseTimerResolutionForOpenFile();
// One file object fewer; the last releases the request. A close with none
// counted changes nothing.
void LowerTimerResolutionForClosedFile();

// Held by an operation that wants the finest resolution while it runs (the
// module store's read, erase and write): it counts as one more user of the
// same request for its lifetime.
class TimerResolutionHold {
public:
    TimerResolutionHold() { RaiseTimerResolutionForOpenFile(); }
    ~TimerResolutionHold() { LowerTimerResolutionForClosedFile(); }
    TimerResolutionHold(const TimerResolutionHold&) = delete;
    TimerResolutionHold& operator=(const TimerResolutionHold&) = delete;
};

LONG OpenFileObjectsOverAllDevices();
BOOLEAN TimerResolutionRequested();

}  // namespace kx7bulk
