// What an application's I/O call answers: the kernel's status and the
// call-specific count (bytes transferred), with the Win32 view of both. The
// layer stays status-based; a Win32 stand-in turns `ok()` and
// `win32Error()` into BOOL results and GetLastError.
#pragma once

#include "platform/app/win32_error.h"
#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace app {

struct IoResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    // What the Win32 call returns: a warning (STATUS_BUFFER_OVERFLOW) is a
    // failure there, with ERROR_MORE_DATA.
    bool ok() const { return NT_SUCCESS(status); }
    ULONG win32Error() const { return win32ErrorFrom(status); }
};

struct OpenResult {
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE handle = nullptr;  // null unless the open succeeded

    bool ok() const { return NT_SUCCESS(status); }
    ULONG win32Error() const { return win32ErrorFrom(status); }
};

}  // namespace app
