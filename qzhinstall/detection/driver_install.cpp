// The driver folder, the version checks of installed driver files, and
// starting the install helper.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "platform/core/trace.h"
#include "platform/kernel/registry_types.h"
#include "platform/win32/files_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/version_api.h"
#include "qzhinstall/detection/detection_tables.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/service_state.h"

namespace {

// Every message of this file goes out at information level under the service's trace name.
void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// "DriverPath" of HKLM, at most MAX_PATH bytes; none when it cannot be read.
std::optional<std::string> readDriverPath() {
    // The key is opened read-only; any failure, including a missing key, yields no path, and
    // GetDriverFolder then falls back to its default.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceSoftwareKey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        trace(fmt::format("RegOpenKeyEx {} failed: {}", kServiceSoftwareKey, status));
        return std::nullopt;
    }
    char value[MAX_PATH + 1] = {};
    // The buffer holds MAX_PATH + 1 bytes while the query may fill only MAX_PATH, so one byte
    // always remains for the terminator written below.
    DWORD size = MAX_PATH;
    DWORD type = 0;
    status = RegQueryValueExA(key, kDriverPathValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    // A value of any type other than REG_SZ counts as unreadable even when its bytes fit, so a
    // DWORD named DriverPath gives the default folder.
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        trace(fmt::format("RegQueryValueEx {} failed: {} (type {})", kDriverPathValue, status, type));
        return std::nullopt;
    }
    value[std::min<DWORD>(size, MAX_PATH)] = 0;  // a value stored without its terminator
    // An empty string is treated like a missing value, so the caller uses the default folder
    // instead of an empty prefix.
    if (value[0] == 0) return std::nullopt;
    return std::string(value);
}

// Both files of each pair: installed missing or older than packaged forces.
BOOL shouldForce(const std::string& packagedFolder, std::span<const VersionPair> pairs) {
    // Installed files are looked up under the system folder; if that folder cannot be found,
    // nothing is forced.
    char systemFolder[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_SYSTEM, nullptr, 0, systemFolder) != S_OK) {
        trace("the system folder is not known");
        return FALSE;
    }
    for (const VersionPair& pair : pairs) {
        // Paths are joined by plain concatenation, so each table entry carries its own leading
        // separator. GetFileVersion gives 0 for a file that is absent or has no version, so a
        // missing packaged file next to a present installed one never forces.
        DWORD packaged = GetFileVersion((packagedFolder + pair.packaged).c_str());
        DWORD installed = GetFileVersion((std::string(systemFolder) + pair.installed).c_str());
        if (installed == 0 || installed < packaged) return TRUE;
    }
    return FALSE;
}

}  // namespace

std::string GetDriverFolder() {
    // The folder is cached in the shared detection state under its lock, so the service thread and
    // the timer threads read one value.
    DetectionState& state = serviceState().detection;
    std::lock_guard lk(state.driverFolderLock);
    // Only a path actually read is cached. The default is returned uncached, so a DriverPath
    // written later is still picked up, while a cached path ignores later registry changes.
    if (!state.driverFolder.empty()) return state.driverFolder;
    if (std::optional<std::string> path = readDriverPath()) {
        state.driverFolder = *path;
        return *path;
    }
    return kDefaultDriverFolder;
}

// Returns the file version packed into one DWORD, or 0 when the file is missing, has no version
// resource, or its fixed info is too short; callers treat 0 as absent.
DWORD GetFileVersion(const char* path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return 0;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(path, handle, size, block.data())) return 0;
    LPVOID fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) return 0;
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, fixed, sizeof info);
    // One byte per part: each part keeps only its low 8 bits.
    DWORD major = (info.dwFileVersionMS >> 16) & 0xFF;
    DWORD minor = info.dwFileVersionMS & 0xFF;
    DWORD build = (info.dwFileVersionLS >> 16) & 0xFF;
    DWORD revision = info.dwFileVersionLS & 0xFF;
    return major << 24 | minor << 16 | build << 8 | revision;
}

// The packaged DFU files are looked up under the 32-bit Program Files folder; if it cannot be
// found, nothing is forced.
BOOL ShouldForceInstallStmDfu() {
    char programFiles[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, programFiles) != S_OK) return FALSE;
    return shouldForce(programFiles, kStmDfuVersionPairs);
}

// The lower filter's packaged files come from the driver folder, so a DriverPath setting moves
// them too.
BOOL ShouldForceInstallPelHidUsbLowerFilter() { return shouldForce(GetDriverFolder(), kLowerFilterVersionPairs); }

// Starts the install helper for one hardware ID without waiting for it; a null ID, or one not in
// the helper table, starts nothing.
void UpdateDriverForPlugAndPlayDevicesWorker(const char* hardwareId) {
    if (hardwareId == nullptr) return;
    const HelperCommandRow* row = nullptr;
    for (const HelperCommandRow& each : helperCommandTable()) {
        // This is an exact, case-sensitive match on the whole string, so a lowercase ID or one
        // with a revision suffix finds no row.
        if (std::strcmp(each.hardwareId, hardwareId) == 0) {
            row = &each;
            break;
        }
    }
    if (row == nullptr) {
        trace(fmt::format("no install command for {}", hardwareId));
        return;
    }
    const std::string folder = GetDriverFolder();
    const std::string application = folder + kHelperFileName;
    // The tail is appended to the folder, so the command line itself starts with the folder path,
    // as in "<folder>\qzInstallHelperKVS.exe IDSTARTDB <id> <inf>".
    const std::string commandLine = folder + row->tail;

    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Only versions 5.1 and 5.2 take the console-user path; every other version, and a failed
    // GetVersionExA, takes ShellExecute.
    const bool older = GetVersionExA(&version) && version.dwMajorVersion == 5 &&
                       (version.dwMinorVersion == 1 || version.dwMinorVersion == 2);
    if (!older) {
        // The helper is started through the "runas" verb with its window hidden. ShellExecuteA
        // reports success with a value above 32; anything at or below 32 is an error code.
        HINSTANCE result = ShellExecuteA(nullptr, "runas", application.c_str(), commandLine.c_str(), nullptr, SW_HIDE);
        if (reinterpret_cast<std::intptr_t>(result) <= 32) {
            trace(fmt::format("ShellExecute {} failed: {}", application, reinterpret_cast<std::intptr_t>(result)));
        }
        return;
    }
    // The older systems: the helper runs as the user at the console.
    HANDLE token = nullptr;
    // Without a user at the console there is no token, and nothing is started.
    if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) {
        trace(fmt::format("WTSQueryUserToken failed: {}", GetLastError()));
        return;
    }
    // CreateProcessAsUserA takes a writable command-line buffer, hence this copy with its
    // terminator.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    // The flags are 0x08 | 0x20 = 0x28. The new process's handles are closed at once, so the
    // service never waits for it.
    if (CreateProcessAsUserA(token, application.c_str(), line.data(), nullptr, nullptr, FALSE,
                             DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &information)) {
        CloseHandle(information.hProcess);
        CloseHandle(information.hThread);
    } else {
        trace(fmt::format("CreateProcessAsUser {} failed: {}", application, GetLastError()));
    }
    // The token is closed on both outcomes.
    CloseHandle(token);
}
