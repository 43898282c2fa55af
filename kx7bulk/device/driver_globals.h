// The bulk driver's driver-wide state, from driver entry to driver clean-up:
// the pool type its allocations take, copies of its registry path and of its
// "\Parameters" path (the utilities' driver record), and the open file
// objects over all devices with the timer-resolution request they hold
// (timer_resolution.h).
#pragma once

#include "driverutils/driver_record.h"
#include "platform/kernel/io_objects.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

// The tag of the registry path copies.
inline constexpr ULONG kRegistryPathTag = MakeTag("REGP");

struct DRIVER_GLOBALS {
    BOOLEAN initialized;  // from InitializeDriverGlobals to FreeDriverGlobals
    PDRIVER_OBJECT driver;
    POOL_TYPE poolType;
    // The service key path and the global parameters path; each device's
    // utilities context points here.
    driverutils::DriverRecord registry;

    // Open file objects over all devices, and whether the timer-resolution
    // request of the first one is outstanding. Under timerResolutionMutex.
    KMUTEX timerResolutionMutex;
    LONG openFileObjects;
    BOOLEAN timerResolutionRequested;
};

// Non-executable non-paged pool on a system above 6.1 (major above 6, or 6
// with minor above 1), non-paged pool otherwise.
POOL_TYPE PoolTypeForOsVersion(ULONG major, ULONG minor);

// At driver entry: chooses the pool type from the system's version and
// copies the registry path and its "\Parameters" path (tag "REGP").
// STATUS_INSUFFICIENT_RESOURCES when a copy cannot be made, with nothing
// left allocated. Whatever an earlier driver instance left (a machine that
// failed half-way) is forgotten, not freed.
NTSTATUS InitializeDriverGlobals(PDRIVER_OBJECT driver, PCUNICODE_STRING registryPath);
// At driver clean-up (also after a failed initialisation): frees the
// copies; a timer-resolution request still outstanding is released once.
// Nothing happens a second time.
void FreeDriverGlobals();

DRIVER_GLOBALS& DriverGlobals();
POOL_TYPE DriverPoolType();
// For the utilities' context of each device (registry values and keys).
driverutils::DriverRecord* DriverGlobalRecord();
PCUNICODE_STRING DriverRegistryPath();
PCUNICODE_STRING DriverParametersPath();

}  // namespace kx7bulk
