// The shell's ShellExecute: the machine starts no outside program (a web
// browser, an updater), so each call is recorded with its verb, file,
// parameters, directory and show command for tests and the lab to read,
// and answered with a result above 32 (success) unless a test set another.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

inline constexpr int SW_SHOWNORMAL = 1;

HINSTANCE ShellExecuteW(HWND window, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters,
                        const WCHAR* directory, int show);

namespace win32 {

class System;

struct ShellCall {
    std::u16string verb, file, parameters, directory;
    int show = 0;
};
std::vector<ShellCall> shellCalls(System& system);
// What the next calls answer (a value of 32 or below is a failure).
void setShellResult(System& system, std::uintptr_t result);
void forgetShellCalls(System& system);

}  // namespace win32
