// The console of a program started from a command line: control handlers
// for Ctrl+C and the like (called on a new thread of the process), and what
// the program prints.
#pragma once

#include "platform/win32/types.h"

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;

using PHANDLER_ROUTINE = BOOL (*)(DWORD controlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// printf to the process's console.
int ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
