// Debugger output, the local heap and the system's version as programs ask
// for them: OutputDebugStringA lines are kept per machine for tests to read;
// LocalAlloc can be failed with System::injectFailure("LocalAlloc");
// GetVersionExA reports the machine's version (6.1 unless set).
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

void OutputDebugStringA(LPCSTR text);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
BOOL GetVersionExA(OSVERSIONINFOA* info);

namespace win32 {
class System;
std::vector<std::string> debugOutput(System& system);
void setOsVersion(System& system, DWORD major, DWORD minor);
// Local-heap blocks not freed yet (every machine).
long liveLocalAllocations();
void forgetDebugAndVersion(System& system);
}  // namespace win32
