#include "platform/win32/files_api.h"

#include <cctype>
#include <cstring>

#include "platform/app/win32_error.h"
#include "platform/kernel/files.h"
#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace win32 {

std::optional<std::string> knownFolder(int csidl) {
    switch (csidl) {
        case CSIDL_WINDOWS: return "C:\\Windows";
        case CSIDL_SYSTEM: return "C:\\Windows\\System32";
        case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
        case CSIDL_PROGRAM_FILESX86: return "C:\\Program Files (x86)";
        default: return std::nullopt;
    }
}

std::string kernelFileName(std::string_view path) {
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\') {
        return {};
    }
    return "\\??\\" + std::string(path);
}

}  // namespace win32

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
    // Only the low byte selects the folder, so 0x8025 reads as CSIDL_SYSTEM.
    std::optional<std::string> folder = win32::knownFolder(csidl & 0xFF);
    if (!folder || path == nullptr) return E_INVALIDARG;
    // The terminator is copied too, so the caller's buffer needs room for the folder's size plus
    // one.
    std::memcpy(path, folder->c_str(), folder->size() + 1);
    return S_OK;
}

DWORD GetFileAttributesA(LPCSTR path) {
    std::string name = win32::kernelFileName(path ? path : "");
    km::FileSystem& files = win32::System::current().machine().kernel().files();
    bool exists = false;
    // An exception from the file system is treated as a missing file.
    try {
        exists = !name.empty() && files.exists(name);
    } catch (const std::exception&) {
        exists = false;
    }
    if (!exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return FILE_ATTRIBUTE_NORMAL;
}
