// NTSTATUS values and helpers. Every value the drivers return or expect from
// the platform is named here once; statusName() renders them for reports.
#pragma once

#include <string>

#include "platform/core/types.h"

using NTSTATUS = LONG;

// Non-negative means success: the success and informational ranges pass, while warnings and errors
// have the top bit set and read as negative. For example, STATUS_TIMEOUT (0x102) passes and
// STATUS_BUFFER_OVERFLOW (0x80000005) fails.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The top two bits hold the severity, and 1 marks an informational value. For example, 0x40000000
// >> 30 is 1. Plain successes such as STATUS_PENDING (0x103) shift to 0, so they are neither
// information, warning nor error.
constexpr bool NT_INFORMATION(NTSTATUS status) { return ULONG(status) >> 30 == 1; }
// Severity 2: 0x80000005 >> 30 is 2. These values still fail NT_SUCCESS.
constexpr bool NT_WARNING(NTSTATUS status) { return ULONG(status) >> 30 == 2; }
// Severity 3: 0xC0000120 >> 30 is 3, the range most failures in the list fall in.
constexpr bool NT_ERROR(NTSTATUS status) { return ULONG(status) >> 30 == 3; }

// X-macro list: name, value. Kept in numeric order within each severity.
#define FSIM_NTSTATUS_LIST(X)                                   \
    X(STATUS_SUCCESS, 0x00000000)                               \
    X(STATUS_WAIT_0, 0x00000000)                                \
    X(STATUS_WAIT_1, 0x00000001)                                \
    X(STATUS_WAIT_2, 0x00000002)                                \
    X(STATUS_WAIT_3, 0x00000003)                                \
    X(STATUS_ABANDONED, 0x00000080)                             \
    X(STATUS_ALERTED, 0x00000101)                               \
    X(STATUS_TIMEOUT, 0x00000102)                               \
    X(STATUS_PENDING, 0x00000103)                               \
    X(STATUS_REPARSE, 0x00000104)                               \
    X(STATUS_MORE_ENTRIES, 0x00000105)                          \
    X(STATUS_NOT_ALL_ASSIGNED, 0x00000106)                      \
    X(STATUS_BUFFER_OVERFLOW, 0x80000005)                       \
    X(STATUS_NO_MORE_ENTRIES, 0x8000001A)                       \
    X(STATUS_UNSUCCESSFUL, 0xC0000001)                          \
    X(STATUS_NOT_IMPLEMENTED, 0xC0000002)                       \
    X(STATUS_INVALID_INFO_CLASS, 0xC0000003)                    \
    X(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004)                  \
    X(STATUS_ACCESS_VIOLATION, 0xC0000005)                      \
    X(STATUS_INVALID_HANDLE, 0xC0000008)                        \
    X(STATUS_INVALID_PARAMETER, 0xC000000D)                     \
    X(STATUS_NO_SUCH_DEVICE, 0xC000000E)                        \
    X(STATUS_NO_SUCH_FILE, 0xC000000F)                          \
    X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010)                \
    X(STATUS_END_OF_FILE, 0xC0000011)                           \
    X(STATUS_NO_MEMORY, 0xC0000017)                             \
    X(STATUS_ACCESS_DENIED, 0xC0000022)                         \
    X(STATUS_INVALID_SECURITY_DESCR, 0xC0000079)                \
    X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)                      \
    X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024)                  \
    X(STATUS_OBJECT_NAME_INVALID, 0xC0000033)                   \
    X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)                 \
    X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035)                 \
    X(STATUS_OBJECT_PATH_INVALID, 0xC0000039)                   \
    X(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A)                 \
    X(STATUS_OBJECT_PATH_SYNTAX_BAD, 0xC000003B)                \
    X(STATUS_DATA_ERROR, 0xC000003E)                            \
    X(STATUS_CRC_ERROR, 0xC000003F)                             \
    X(STATUS_MUTANT_NOT_OWNED, 0xC0000046)                      \
    X(STATUS_DELETE_PENDING, 0xC0000056)                        \
    X(STATUS_INTEGER_OVERFLOW, 0xC0000095)                      \
    X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)                \
    X(STATUS_DEVICE_NOT_CONNECTED, 0xC000009D)                  \
    X(STATUS_FILE_IS_A_DIRECTORY, 0xC00000BA)                   \
    X(STATUS_NOT_SUPPORTED, 0xC00000BB)                         \
    X(STATUS_IO_TIMEOUT, 0xC00000B5)                            \
    X(STATUS_INTERNAL_ERROR, 0xC00000E5)                        \
    X(STATUS_INVALID_PARAMETER_1, 0xC00000EF)                   \
    X(STATUS_INVALID_PARAMETER_2, 0xC00000F0)                   \
    X(STATUS_INVALID_PARAMETER_3, 0xC00000F1)                   \
    X(STATUS_NOT_A_DIRECTORY, 0xC0000103)                       \
    X(STATUS_CANCELLED, 0xC0000120)                             \
    X(STATUS_FILE_CLOSED, 0xC0000128)                           \
    X(STATUS_DEVICE_DOES_NOT_EXIST, 0xC00000C0)                 \
    X(STATUS_INVALID_ADDRESS, 0xC0000141)                       \
    X(STATUS_INVALID_ACCOUNT_NAME, 0xC0000062)                  \
    X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)                  \
    X(STATUS_IO_DEVICE_ERROR, 0xC0000185)                       \
    X(STATUS_DEVICE_PROTOCOL_ERROR, 0xC0000186)                 \
    X(STATUS_DEVICE_NOT_READY, 0xC00000A3)                      \
    X(STATUS_REQUEST_ABORTED, 0xC0000240)                       \
    X(STATUS_NOT_FOUND, 0xC0000225)                             \
    X(STATUS_INVALID_BUFFER_SIZE, 0xC0000206)                   \
    X(STATUS_DEVICE_REMOVED, 0xC00002B6)                        \
    X(STATUS_PLUGPLAY_QUERY_VETOED, 0xC000028E)                 \
    X(STATUS_POWER_STATE_INVALID, 0xC00002D3)                   \
    X(STATUS_NO_MORE_FILES, 0x80000006)                         \
    X(STATUS_OBJECT_NAME_EXISTS, 0x40000000)                    \
    X(STATUS_SHARING_VIOLATION, 0xC0000043)                     \
    X(STATUS_DISK_FULL, 0xC000007F)                             \
    X(STATUS_CANNOT_DELETE, 0xC0000121)                         \
    X(STATUS_KEY_DELETED, 0xC000017C)                           \
    X(STATUS_INVALID_USER_BUFFER, 0xC00000E8)                   \
    X(STATUS_MUTANT_LIMIT_EXCEEDED, 0xC0000191)                 \
    X(STATUS_THREAD_IS_TERMINATING, 0xC000004B)                 \
    X(STATUS_FILE_INVALID, 0xC0000098)                          \
    X(STATUS_WDF_PAUSED, 0xC0200216)                            \
    X(STATUS_DATATYPE_MISALIGNMENT, 0x80000002)                  \
    X(STATUS_INSUFF_SERVER_RESOURCES, 0xC0000205)

// Each entry becomes a named constant. The literal passes through ULONG first, so a value such as
// 0xC0000022 wraps to a negative LONG, and that sign is what NT_SUCCESS tests. Names that share a
// value, such as STATUS_SUCCESS and STATUS_WAIT_0, are separate constants with equal values.
#define FSIM_DEFINE_STATUS(name, value) inline constexpr NTSTATUS name = NTSTATUS(ULONG(value));
// The same list also builds the name table in statusName(), so adding a line there both defines
// the constant and makes it printable.
FSIM_NTSTATUS_LIST(FSIM_DEFINE_STATUS)
#undef FSIM_DEFINE_STATUS

namespace core {

// "STATUS_CANCELLED (0xC0000120)", or the bare hexadecimal value when the
// value has no name here.
std::string statusName(NTSTATUS status);

}  // namespace core
