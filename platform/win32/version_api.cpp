#include "platform/win32/version_api.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/win32/ansi.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

constexpr DWORD kSignature = 0xFEEF04BD;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

std::mutex gMutex;
std::map<std::pair<const win32::System*, std::string>, VS_FIXEDFILEINFO> gVersions;

win32::System& system() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return p->system();
}

bool find(LPCSTR path, VS_FIXEDFILEINFO& info) {
    if (path == nullptr) return false;
    std::lock_guard lk(gMutex);
    auto it = gVersions.find({&system(), win32::upperAscii(path)});
    if (it == gVersions.end()) return false;
    info = it->second;
    return true;
}

}  // namespace

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    const UINT length = UINT(std::strlen(win32::kSystemDirectory));
    if (buffer == nullptr || size <= length) return length + 1;
    std::memcpy(buffer, win32::kSystemDirectory, length + 1);
    return length;
}

DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
    if (handle != nullptr) *handle = 0;
    VS_FIXEDFILEINFO info;
    if (!find(path, info)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof(VS_FIXEDFILEINFO);
}

BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD size, LPVOID data) {
    VS_FIXEDFILEINFO info;
    if (data == nullptr || size < sizeof info) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!find(path, info)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    std::memcpy(data, &info, sizeof info);
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* length) {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr ||
        std::strcmp(subBlock, "\\") != 0) {
        return FALSE;
    }
    DWORD signature;
    std::memcpy(&signature, block, sizeof signature);
    if (signature != kSignature) return FALSE;
    *value = const_cast<LPVOID>(block);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

namespace win32 {

void setFileVersion(System& system, const std::string& path, WORD major, WORD minor, WORD build, WORD revision) {
    VS_FIXEDFILEINFO info{};
    info.dwSignature = kSignature;
    info.dwStrucVersion = 0x00010000;
    info.dwFileVersionMS = DWORD(major) << 16 | minor;
    info.dwFileVersionLS = DWORD(build) << 16 | revision;
    info.dwProductVersionMS = info.dwFileVersionMS;
    info.dwProductVersionLS = info.dwFileVersionLS;
    std::lock_guard lk(gMutex);
    gVersions[{&system, upperAscii(path)}] = info;
}

void forgetFileVersions(System& system) {
    std::lock_guard lk(gMutex);
    for (auto it = gVersions.begin(); it != gVersions.end();) {
        it = it->first.first == &system ? gVersions.erase(it) : std::next(it);
    }
}

}  // namespace win32
