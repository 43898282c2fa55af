// The operating-system version the machine reports to drivers
// (RtlGetVersion). A test may set another one before its drivers load, to
// take the paths drivers choose on older systems.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace km {

struct OsVersion {
    ULONG major;
    ULONG minor;
    ULONG build;
};
inline constexpr OsVersion kDefaultOsVersion{10, 0, 19045};

}  // namespace km

inline constexpr ULONG VER_PLATFORM_WIN32_NT = 2;

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;  // set by the caller
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];  // the service-pack text; empty here
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

// STATUS_INVALID_PARAMETER unless dwOSVersionInfoSize is at least the
// record's size; only the basic record is filled.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
