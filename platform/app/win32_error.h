// Win32 error codes, and the translation from the kernel's status values the
// platform's user-mode library applies (RtlNtStatusToDosError) for the
// statuses the machine's drivers and I/O manager produce.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

inline constexpr ULONG ERROR_SUCCESS = 0;
inline constexpr ULONG ERROR_INVALID_FUNCTION = 1;
inline constexpr ULONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr ULONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr ULONG ERROR_ACCESS_DENIED = 5;
inline constexpr ULONG ERROR_INVALID_HANDLE = 6;
inline constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr ULONG ERROR_BAD_COMMAND = 22;
inline constexpr ULONG ERROR_NOT_READY = 21;
inline constexpr ULONG ERROR_GEN_FAILURE = 31;
inline constexpr ULONG ERROR_SHARING_VIOLATION = 32;
inline constexpr ULONG ERROR_HANDLE_EOF = 38;
inline constexpr ULONG ERROR_NOT_SUPPORTED = 50;
inline constexpr ULONG ERROR_DEV_NOT_EXIST = 55;
inline constexpr ULONG ERROR_INVALID_PARAMETER = 87;
inline constexpr ULONG ERROR_SEM_TIMEOUT = 121;
inline constexpr ULONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr ULONG ERROR_INVALID_NAME = 123;
inline constexpr ULONG ERROR_MORE_DATA = 234;
inline constexpr ULONG WAIT_TIMEOUT = 258;
inline constexpr ULONG ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr ULONG ERROR_OPERATION_ABORTED = 995;
inline constexpr ULONG ERROR_IO_INCOMPLETE = 996;
inline constexpr ULONG ERROR_IO_PENDING = 997;
inline constexpr ULONG ERROR_NOACCESS = 998;
inline constexpr ULONG ERROR_IO_DEVICE = 1117;
inline constexpr ULONG ERROR_NOT_FOUND = 1168;
inline constexpr ULONG ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr ULONG ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr ULONG ERROR_DEVICE_REMOVED = 1617;
inline constexpr ULONG ERROR_INVALID_USER_BUFFER = 1784;

namespace app {

// The Win32 error for `status`; ERROR_MR_MID_NOT_FOUND for a status with no
// translation here, as the platform answers for one it does not know.
ULONG win32ErrorFrom(NTSTATUS status);

}  // namespace app
