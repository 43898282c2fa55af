/*
 * Keeps one system timer resolution request for the whole driver, counted over the open file
 * objects of every device. The first open asks for the finest resolution and the last close gives
 * the request back. A mutex in the driver globals guards both the count and the requested flag,
 * and the two readers take it too.
 */
#include "kx7bulk/timer_resolution.h"

#include "kx7bulk/driver_globals.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/time.h"

namespace kx7bulk {
namespace {

// The finest resolution there is, in 100 ns units.
constexpr ULONG kFinestResolution = 1;

// Holds the driver-wide timer resolution mutex for its scope; copying is deleted so each wait is
// matched by exactly one release.
class GlobalsLock {
public:
    GlobalsLock() {
        KeWaitForSingleObject(&DriverGlobals().timerResolutionMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~GlobalsLock() { KeReleaseMutex(&DriverGlobals().timerResolutionMutex, FALSE); }
    GlobalsLock(const GlobalsLock&) = delete;
    GlobalsLock& operator=(const GlobalsLock&) = delete;
};

}  // namespace

void RaiseTimerResolutionForOpenFile() {
    DRIVER_GLOBALS& globals = DriverGlobals();
    GlobalsLock lock;
    ++globals.openFileObjects;
    if (!globals.timerResolutionRequested) {
        ExSetTimerResolution(kFinestResolution, TRUE);
        globals.timerResolutionRequested = TRUE;
    }
}

void LowerTimerResolutionForClosedFile() {
    DRIVER_GLOBALS& globals = DriverGlobals();
    GlobalsLock lock;
    // A close with nothing counted leaves the count at zero instead of taking it negative and
    // never touches the resolution.
    if (globals.openFileObjects == 0) return;
    if (--globals.openFileObjects == 0 && globals.timerResolutionRequested) {
        ExSetTimerResolution(0, FALSE);
        globals.timerResolutionRequested = FALSE;
    }
}

LONG OpenFileObjectsOverAllDevices() {
    GlobalsLock lock;
    return DriverGlobals().openFileObjects;
}

BOOLEAN TimerResolutionRequested() {
    GlobalsLock lock;
    return DriverGlobals().timerResolutionRequested;
}

}  // namespace kx7bulk
