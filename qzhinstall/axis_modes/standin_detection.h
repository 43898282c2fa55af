// What the service's detection pass does for the axis-mode code, until
// device detection and driver installation are part of the service: the
// present HID collections of a hardware ID opened in turn, the two slot
// models attached to their slots, the update devices opened. Set on the
// seams only where they are unset.
#pragma once

#include "platform/win32/types.h"

struct DeviceSeams;

inline constexpr char kSlot0HardwareId[] = "HID\\VID_3A9C&PID_B67C";
inline constexpr char kSlot1HardwareId[] = "HID\\VID_3A9C&PID_B683";

// The `index`-th present HID collection whose hardware IDs include
// `hardwareId` (any letter case), opened for overlapped reading and writing.
HANDLE openPresentAxisModeDevice(const char* hardwareId, DWORD index);
void axisModeDetectionPass();
void useStandInDetection(DeviceSeams& seams);
