// Device files for the programs of the machine (opened with CreateFileA,
// platform/win32/hid_api.h): overlapped reads whose completion routine runs on the issuing
// thread during one of its alertable waits (ReadFileEx), CancelIo and
// GetOverlappedResult. Handles are the process's I/O handles; CloseHandle
// closes them (cancelling what is in flight). Buffers are the program's own
// memory: a read goes through a buffer in the process's address space and
// is copied out when it ends, before the completion routine is queued.
#pragma once

#include "platform/kernel/access_mask.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/types.h"

struct OVERLAPPED {
    ULONG_PTR Internal;      // the status, STATUS_PENDING while in flight
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;  // the caller's: the read does not use it
};
using LPOVERLAPPED = OVERLAPPED*;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;

// Starts a read of `length` bytes into `buffer`; `routine` runs on this
// thread, in an alertable wait after the read ended, with the Win32 error
// (0 for success) and the bytes read. FALSE (and the last error) when the
// read could not be started; then no routine runs. The calling thread must
// be one the process started. `overlapped` and `buffer` stay the caller's
// until the read ended.
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine);
// Cancels every request in flight through the handle; their routines still
// run (with ERROR_OPERATION_ABORTED) at the issuing thread's next alertable
// wait.
BOOL CancelIo(HANDLE file);
// The result of the read `overlapped` names: ERROR_IO_INCOMPLETE while it is
// in flight unless `wait`, which waits (on the machine's clock) for its end.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

