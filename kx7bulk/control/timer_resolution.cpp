/*
 * Counts file objects open across all of the driver's devices under one driver-wide mutex. The
 * first raise requests the finest system timer resolution, and the lower that brings the count
 * back to zero releases it. Raises and lowers must be paired; TimerResolutionHold pairs them for
 * an operation's lifetime, and the two readers take the same mutex.
 */
#include "kx7bulk/control/timer_resolution.h"

#include "kx7bulk/device/driver_globals.h"
#include "driverutils/kernel_mutex_hold.h"
#include "platform/kernel/time.h"

namespace kx7bulk {
namespace {

// The finest resolution there is, in 100 ns units.
constexpr ULONG kFinestResolution = 1;

}  // namespace

void RaiseTimerResolutionForOpenFile() {
    DRIVER_GLOBALS& globals = DriverGlobals();
    driverutils::KernelMutexHold lock(&globals.timerResolutionMutex);
    ++globals.openFileObjects;
    if (!globals.timerResolutionRequested) {
        ExSetTimerResolution(kFinestResolution, TRUE);
        globals.timerResolutionRequested = TRUE;
    }
}

void LowerTimerResolutionForClosedFile() {
    DRIVER_GLOBALS& globals = DriverGlobals();
    driverutils::KernelMutexHold lock(&globals.timerResolutionMutex);
    if (globals.openFileObjects == 0) return;
    // The release also depends on the flag, because FreeDriverGlobals may already have released
    // the request and cleared it.
    if (--globals.openFileObjects == 0 && globals.timerResolutionRequested) {
        ExSetTimerResolution(0, FALSE);
        globals.timerResolutionRequested = FALSE;
    }
}

LONG OpenFileObjectsOverAllDevices() {
    driverutils::KernelMutexHold lock(&DriverGlobals().timerResolutionMutex);
    return DriverGlobals().openFileObjects;
}

BOOLEAN TimerResolutionRequested() {
    driverutils::KernelMutexHold lock(&DriverGlobals().timerResolutionMutex);
    return DriverGlobals().timerResolutionRequested;
}

}  // namespace kx7bulk
