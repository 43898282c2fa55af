// Debugger output and the local heap as programs ask for them:
// OutputDebugStringA lines are kept per machine for tests to read;
// LocalAlloc can be failed with System::injectFailure("LocalAlloc").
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

namespace win32 {
class System;
std::vector<std::string> debugOutput(System& system);
// Local-heap blocks not freed yet (every machine).
long liveLocalAllocations();
void forgetDebugOutput(System& system);
}  // namespace win32
