// Files of the machine's disk as programs look at them: names are DOS paths
// ("C:\Program Files\...") of the machine's sandboxed file system.
#pragma once

#include "platform/kernel/files.h"
#include "platform/win32/types.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;


// FILE_ATTRIBUTE_ARCHIVE for a file that can be opened for reading;
// INVALID_FILE_ATTRIBUTES (ERROR_FILE_NOT_FOUND) when there is none or the
// open is failed on purpose.
DWORD GetFileAttributesA(LPCSTR path);
