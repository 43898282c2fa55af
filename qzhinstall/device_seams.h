// What the service's frame calls in the device detection and installation
// code and in the HID polling and axis-mode code: named here as those parts
// name them. Each is a hook the test or the later code sets; unset, a hook
// does nothing (a query says "nothing found").
#pragma once

#include <functional>

#include "platform/win32/types.h"

struct DeviceSeams {
    // Device detection and driver installation.
    std::function<void()> InstallDevNodeDevices;
    std::function<void()> DetectAndInstallHIDClassDevices;
    std::function<void(DWORD delayMs)> ArmDevNodeScanTimer;
    std::function<void()> CancelDelayedDfuInstall;
    // HID polling and axis modes.
    std::function<void(DWORD slot)> GetAxisModeFromRegistry;
    std::function<void(DWORD slot)> SaveAxisModeToRegistryBasedOnGlobalState;
    std::function<void()> IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry;
    std::function<void()> IterateThroughMapAndRefreshDeviceStateBasedOnSHM;
    std::function<void(DWORD slot)> StopHotasPCJoystickDevicePollingThread;
};

DeviceSeams& deviceSeams();
