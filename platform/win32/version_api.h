// Version resources of the machine's program files: a file's fixed version
// record, given to it by whoever installs the file (a test, the lab), and
// read back with the platform's three calls. GetSystemDirectoryA names the
// machine's system folder.
#pragma once

#include <string>

#include "platform/win32/types.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;  // major << 16 | minor
    DWORD dwFileVersionLS;  // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
// 0 (ERROR_RESOURCE_TYPE_NOT_FOUND) for a file without a version record.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle);
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD size, LPVOID data);
// Only the root block ("\") is kept: the fixed record.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* length);

namespace win32 {
class System;
inline constexpr const char* kSystemDirectory = "C:\\Windows\\System32";
// Paths compare without regard to case.
void setFileVersion(System& system, const std::string& path, WORD major, WORD minor, WORD build, WORD revision);
void forgetFileVersions(System& system);
}  // namespace win32
