// Version resources of the machine's files: the fixed file information a
// program reads with GetFileVersionInfo and VerQueryValue("\"). A file
// carries its version resource as the block below, found anywhere in its
// bytes (as the resource section holds it in an image); makeVersionedFile
// writes such files for tests, the lab and the driver packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // kFixedFileInfoSignature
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

inline constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;

namespace win32 {

struct FileVersion {
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    WORD revision = 0;
};

// A file image: a small header, `payload`, then the version block.
std::vector<std::uint8_t> makeVersionedFile(FileVersion version, std::string_view payload = {});

class System;
inline constexpr const char* kSystemDirectory = "C:\\Windows\\System32";
// Writes a file of that version at `path` ("C:\..."; any spelling of the
// name) on the machine's file system, as an installer would.
void setFileVersion(System& system, const std::string& path, WORD major, WORD minor, WORD build, WORD revision);

}  // namespace win32

// The machine's system folder; the length copied, or the size needed (with
// the terminator) when `buffer` is too small.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

// 0 (last error ERROR_FILE_NOT_FOUND, or ERROR_RESOURCE_TYPE_NOT_FOUND for a
// file without a version block) or the size GetFileVersionInfoA needs.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle);
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD length, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO inside `block`; any other query fails.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);
