// The Hotas service's fixed identities: its names, the window it hides, and
// the device-interface classes it watches.
#pragma once

#include "platform/core/guid.h"
#include "platform/win32/types.h"

inline constexpr char kServiceName[] = "qzHInstall";
// The ® is the single byte 0xAE of the ANSI code page.
inline constexpr char kServiceDisplayName[] = "Orvane\xAE Hotas Service";
inline constexpr DWORD kControlsAccepted = 0x45;  // stop, shutdown, power events
inline constexpr DWORD kStartWaitHint = 3000;
inline constexpr char kWindowClassName[] = "QZHInstallServiceClass";
inline constexpr char kWindowName[] = "QZHInstallServiceNotificationWindow";

// Published by the system's drivers (the DFU driver among them).
inline constexpr GUID kDriversInterfaceGuid = core::guid("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
inline constexpr GUID kHidInterfaceGuid = core::guid("{4D1E55B2-F16F-11CF-88CB-001111000030}");

// Handle notifications of at most this size are not the device's own.
inline constexpr DWORD kMinimumHandleNotificationSize = 56;
