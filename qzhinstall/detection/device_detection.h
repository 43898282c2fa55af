// The service's device detection and driver installation: counting device
// nodes and the interfaces their drivers registered, the version checks of
// installed driver files, the DFU check with its timers, the detection pass
// over HID devices, and starting the install helper.
#pragma once

#include <string>

#include "platform/core/guid.h"
#include "platform/win32/types.h"

// Counts the present interfaces of `interfaceClass`; an empty class is a
// success with 0. False when the enumeration failed.
BOOL DetectInstalledProduct(const GUID& interfaceClass, DWORD* count);
// Counts the present device nodes that carry `hardwareId` (ignoring case)
// among their hardware IDs.
BOOL DetectAllProducts(const char* hardwareId, DWORD* count);
// The interfaces of the drivers' shared class that sit on DFU bootloader
// nodes: what the DFU check counts as chips with their driver.
BOOL DetectInstalledDfuDevices(DWORD* count);
// The `index`-th device (from 0) whose HID collection node carries
// `hardwareId`, opened for reading and writing, shared, overlapped; devices
// that cannot be opened are passed over. INVALID_HANDLE_VALUE when there is
// no such device.
HANDLE OpenPresentHIDDeviceByHWPID(const char* hardwareId, DWORD index);

// The driver folder: "DriverPath" once read, else the default (the
// registry is tried again next time).
std::string GetDriverFolder();
// Starts the install helper for `hardwareId` if the command table has it;
// does not wait for it.
void UpdateDriverForPlugAndPlayDevicesWorker(const char* hardwareId);
// The file's fixed version, one byte per part (major in the top byte);
// 0 on any failure.
DWORD GetFileVersion(const char* path);
BOOL ShouldForceInstallStmDfu();
BOOL ShouldForceInstallPelHidUsbLowerFilter();

// The DFU check, and its timers.
void InstallDevNodeDevices();
void ArmDevNodeScanTimer(DWORD delayMs);
void CancelDelayedDfuInstall();
void DevNodeScanTimerCallback(PVOID parameter, BOOLEAN fired);
void DevNodeClassInstallTimerCallback(PVOID parameter, BOOLEAN fired);

// The HID install work item and its timer.
struct HidInstallWorkDetail {
    char hardwareId[260];
    GUID interfaceClass;
    BOOL filterCheck;
    HANDLE timer;
};
void HidInstallWorkDetailTimerCallback(PVOID parameter, BOOLEAN fired);

// The detection pass.
void DetectAndInstallHIDClassDevices();
// Writes `value` as a REG_DWORD `valueName` into the "Device Parameters" key
// of every instance under `deviceKey` (the device ID's key under the USB
// enumeration key).
void SetHWInstanceSubkeyRegValue(HKEY deviceKey, const char* deviceId, const char* valueName, DWORD value);

// Sets the service's hooks to the routines above.
void InstallDeviceDetection();
