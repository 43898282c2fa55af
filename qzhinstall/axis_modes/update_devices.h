// The update devices the service watches: opened by the detection pass,
// one HIDDeviceRimUpdate each in the update-device map (by handle, under the
// map's lock), refused when their identifier is already there, released on
// removal or at the service's stop. Changes to the shared block's
// update-device value reach the devices of type 1, index 0.
#pragma once

#include "platform/win32/types.h"

inline constexpr char kUpdateDeviceHardwareId[] = "HID\\VID_3A9C&PID_B68D";
inline constexpr USHORT kUpdateDeviceVendorId = 0x3A9C;
inline constexpr USHORT kUpdateDeviceProductId = 0xB68D;
inline constexpr DWORD kUpdateDevicePeriodMs = 100;
inline constexpr DWORD kUpdateDeviceTimeoutMs = 5000;
// At most this many devices are opened in one pass.
inline constexpr DWORD kMaxUpdateDevicesPerPass = 16;

// Opens every present update device (through the detection code's
// OpenPresentHIDDeviceByHWPID) and keeps those not in the map yet. True when
// at least one device was found.
BOOL OpenAndSaveUpdateHIDState(const char* hardwareId, DWORD periodMs);
// Takes one opened device; it is kept in the map or closed. True when kept.
bool openAndSaveUpdateDevice(HANDLE device, DWORD periodMs);
BOOL IsDeviceAlreadyInList(ULONG deviceId);
// Releases the entry of a removed handle (its notification, preparsed data
// and object; the handle is closed once). False when no entry has it.
BOOL CloseAndFreeUpdateHIDState(HANDLE device);
// Saves the mode each device holds (at shutdown).
void IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry();
// The shared block's update-device value into the devices of type 1 and
// index 0, and saved for them.
void IterateThroughMapAndRefreshDeviceStateBasedOnSHM();
