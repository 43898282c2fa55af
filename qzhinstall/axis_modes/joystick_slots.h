// The joystick slots: the two polled models ("HID\VID_3A9C&PID_B67C" in
// slot 0, "HID\VID_3A9C&PID_B683" in slot 1) attached by the detection
// pass, their saved mode pushed, then polled every 250 ms through report
// 0xF1; a mode changed on the device is saved and published in the shared
// block.
#pragma once

#include "platform/hid/hid_types.h"
#include "platform/win32/types.h"

inline constexpr DWORD kSlotPollPeriodMs = 250;
inline constexpr DWORD kSlotAbnormalWaitPauseMs = 500;
// The poll's report buffer: a feature report longer than this is refused.
inline constexpr USHORT kSlotReportBufferLength = 64;
inline constexpr DWORD kFeatureRetryPauseMs = 100;

// Attaches one opened device of the slot's model. The slot keeps the first
// device (it then owns the handle, registers its removal notification and
// polls it); any other device only gets the saved mode and is closed. A
// feature-report length the poll cannot use (1 to 4, or above 64) refuses the
// device (closed, traced); a length of 0 attaches it without any exchange.
// True when the slot kept the device.
bool AttachHotasPCJoystickDevice(DWORD slot, HANDLE device, const HIDP_CAPS& caps);

// The detection pass's hand-over: the device's HID capabilities read, then
// attached as above (a device whose capabilities cannot be read is closed).
void attachOpenedJoystickDevice(DWORD slot, HANDLE device);

BOOL StartHotasPCJoystickDevicePollingThread(DWORD slot);
void StopHotasPCJoystickDevicePollingThread(DWORD slot);
DWORD HotasPCJoystickDevicePollingThread(LPVOID slotIndex);
// One poll of the slot's device: false when the device is gone (the
// thread ends).
bool PollHotasPCJoystickDeviceOnce(DWORD slot);

// Reads report 0xF1 (twice at most, 100 ms apart); `report` has `length`
// bytes, the ID first. False with the last error after two failures.
bool readModeReport(HANDLE device, UCHAR* report, ULONG length);
// Sends F1 01 00 <value of mode> padded to `length` (twice at most).
bool pushAxisMode(HANDLE device, LONG mode, ULONG length);
