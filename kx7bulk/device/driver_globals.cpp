/*
 * Holds the single DRIVER_GLOBALS instance. Initialisation resets the counters, prepares the mutex
 * and picks the pool type before it checks the registry path, so even a failed start leaves a
 * state FreeDriverGlobals can clean up. Clean-up releases any outstanding timer request under the
 * same mutex the timer functions use, frees the record and clears initialized, so a second call
 * returns at once.
 */
#include "kx7bulk/device/driver_globals.h"

#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/os_version.h"
#include "platform/kernel/time.h"

namespace kx7bulk {
namespace {

DRIVER_GLOBALS gGlobals;

}  // namespace

POOL_TYPE PoolTypeForOsVersion(ULONG major, ULONG minor) {
    // For example, 6.1 gives NonPagedPool, while 6.2 and 10.0 give NonPagedPoolNx.
    const bool above61 = major > 6 || (major == 6 && minor > 1);
    return above61 ? NonPagedPoolNx : NonPagedPool;
}

NTSTATUS InitializeDriverGlobals(PDRIVER_OBJECT driver, PCUNICODE_STRING registryPath) {
    gGlobals.driver = driver;
    gGlobals.registry = driverutils::DriverRecord{};
    gGlobals.openFileObjects = 0;
    gGlobals.timerResolutionRequested = FALSE;
    KeInitializeMutex(&gGlobals.timerResolutionMutex, 0);
    // Set before any failing return, so clean-up after a failed initialisation still runs.
    gGlobals.initialized = TRUE;

    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Without a version the older, always valid choice.
    gGlobals.poolType = NT_SUCCESS(RtlGetVersion(&version))
                            ? PoolTypeForOsVersion(version.dwMajorVersion, version.dwMinorVersion)
                            : NonPagedPool;
    if (registryPath == nullptr) return STATUS_INVALID_PARAMETER;

    const NTSTATUS status = driverutils::InitializeDriverRecord(&gGlobals.registry, registryPath, kRegistryPathTag);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "kx7bulk", "registry path copies: {}",
                   core::statusName(status));
    }
    return status;
}

void FreeDriverGlobals() {
    if (!gGlobals.initialized) return;
    // Taking the timer functions' mutex keeps this release from interleaving with an open or close
    // on another device.
    KeWaitForSingleObject(&gGlobals.timerResolutionMutex, Executive, KernelMode, FALSE, nullptr);
    if (gGlobals.timerResolutionRequested) {
        ExSetTimerResolution(0, FALSE);
        gGlobals.timerResolutionRequested = FALSE;
    }
    gGlobals.openFileObjects = 0;
    KeReleaseMutex(&gGlobals.timerResolutionMutex, FALSE);
    driverutils::FreeDriverRecord(&gGlobals.registry);
    gGlobals.initialized = FALSE;
}

DRIVER_GLOBALS& DriverGlobals() { return gGlobals; }

POOL_TYPE DriverPoolType() { return gGlobals.poolType; }

driverutils::DriverRecord* DriverGlobalRecord() { return &gGlobals.registry; }

PCUNICODE_STRING DriverRegistryPath() { return &gGlobals.registry.serviceKeyPath; }

PCUNICODE_STRING DriverParametersPath() { return &gGlobals.registry.globalParametersPath; }

}  // namespace kx7bulk
