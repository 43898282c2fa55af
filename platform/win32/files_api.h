// The machine's files seen from user mode: "C:\..." names (compared without
// regard to case, as the platform does) on the machine's file system, the
// known folders a program asks the shell for, and the attribute query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/kernel/files.h"
#include "platform/win32/types.h"


inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_SYSTEM = 0x25;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x2A;

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

namespace win32 {

// The folder of a CSIDL this machine knows, without a final backslash.
std::optional<std::string> knownFolder(int csidl);
// "\??\C:\..." for an absolute "C:\..." path; empty for any other.
std::string kernelFileName(std::string_view path);

}  // namespace win32

// `path` gets at most MAX_PATH bytes with the terminator; E_INVALIDARG for
// a folder this machine does not know.
HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path);
// FILE_ATTRIBUTE_NORMAL for a file, INVALID_FILE_ATTRIBUTES (last error
// ERROR_FILE_NOT_FOUND) for none.
DWORD GetFileAttributesA(LPCSTR path);
