/*
 * Answers RtlGetVersion from the version the world holds, so changing it steers drivers' version
 * checks.
 */
#include "platform/kernel/os_version.h"

#include <cstring>

#include "platform/kernel/world.h"

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    // A record whose declared size is below 276 bytes, the asserted size, is refused before
    // anything in it is written.
    if (VersionInformation == nullptr || VersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const km::OsVersion version = km::world().osVersion();
    VersionInformation->dwMajorVersion = version.major;
    VersionInformation->dwMinorVersion = version.minor;
    VersionInformation->dwBuildNumber = version.build;
    VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(VersionInformation->szCSDVersion, 0, sizeof VersionInformation->szCSDVersion);
    return STATUS_SUCCESS;
}
