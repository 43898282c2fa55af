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
    // Set by the detection for the axis-mode code: the index-th present HID
    // device with the hardware ID, opened (INVALID_HANDLE_VALUE: none).
    std::function<HANDLE(const char* hardwareId, DWORD index)> OpenPresentHIDDeviceByHWPID;
    // Called by the detection pass. The slot attach takes the opened
    // device's handle over (it keeps or closes it); unset, the pass closes it.
    std::function<void(DWORD slot, HANDLE device)> AttachHotasPCJoystickDevice;
    std::function<BOOL(const char* hardwareId, DWORD waitMs)> OpenAndSaveUpdateHIDState;
    // HID polling and axis modes.
    std::function<void(DWORD slot)> GetAxisModeFromRegistry;
    std::function<void(DWORD slot)> SaveAxisModeToRegistryBasedOnGlobalState;
    std::function<void()> IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry;
    std::function<void()> IterateThroughMapAndRefreshDeviceStateBasedOnSHM;
    std::function<void(DWORD slot)> StopHotasPCJoystickDevicePollingThread;
};

DeviceSeams& deviceSeams();
