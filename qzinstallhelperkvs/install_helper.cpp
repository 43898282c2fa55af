/*
 * Installs one driver package named on the command line. qzInstallHelperMain scans the arguments
 * for a keyword and takes the two arguments after it as the hardware ID and the INF name. It then
 * installs that INF from a folder chosen by the keyword. The plain keyword uses the folder from
 * GetDriverPath, which is built from a "DriverPath" registry string looked up under the current
 * user and then the machine. The two DFU keywords use a fixed subfolder of the 32-bit Program
 * Files folder, and every step is traced.
 */
#include "qzinstallhelperkvs/install_helper.h"

#include <fmt/format.h>

#include <optional>

#include "platform/core/trace.h"
#include "platform/kernel/registry_types.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/files_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/synch_api.h"

namespace {

constexpr char kDefaultDriverFolder[] = "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers";
constexpr char kSoftwareKey[] = "SOFTWARE\\Orvane\\QarrowHotas";
constexpr char kDriverPathValue[] = "DriverPath";
constexpr char kDriverFolderName[] = "Drivers";
constexpr char kDfuStFolder[] = "\\Pellmar\\DFU_ST";
constexpr char kDfuNxpFolder[] = "\\Pellmar\\DFU_NXP";
// Counts the program path as well, so four arguments are too few.
constexpr std::size_t kMinimumArguments = 5;

void trace(const std::string& text) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzInstallHelperKVS", "{}", text);
}

enum class Lookup { Found, Missing, WrongType };

// The value under one root: found, missing (key or value), or not a string.
Lookup readDriverPath(HKEY root, std::string& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, kSoftwareKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return Lookup::Missing;
    }
    // The buffer is one byte larger than the size the registry is told, so the terminator written
    // below stays inside it.
    char data[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    DWORD type = 0;
    LSTATUS status = RegQueryValueExA(key, kDriverPathValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        trace(fmt::format("DriverPath: {}", status));
        return Lookup::Missing;
    }
    if (type != REG_SZ) return Lookup::WrongType;
    data[std::min<DWORD>(size, MAX_PATH)] = 0;  // a value stored without its terminator
    value = data;
    return Lookup::Found;
}

}  // namespace

std::string GetDriverPath() {
    std::string value;
    Lookup found = readDriverPath(HKEY_CURRENT_USER, value);
    // Only a missing key or value falls through to the machine's key; a user value that is not a
    // string ends the look-up with the default folder.
    if (found == Lookup::Missing) found = readDriverPath(HKEY_LOCAL_MACHINE, value);
    if (found != Lookup::Found) return kDefaultDriverFolder;
    // The last component gives way to "Drivers": cut after the last
    // backslash before the final character. A value without one names no
    // folder to put it in.
    if (value.size() < 2) return kDefaultDriverFolder;
    std::size_t cut = value.rfind('\\', value.size() - 2);
    if (cut == std::string::npos) return kDefaultDriverFolder;
    return value.substr(0, cut + 1) + kDriverFolderName;
}

int qzInstallHelperMain(const std::vector<std::string>& arguments) {
    trace(fmt::format("{} arguments", arguments.size()));
    for (const std::string& argument : arguments) trace(argument);
    if (arguments.size() < kMinimumArguments) return kHelperBadCommandLine;

    const std::string driverFolder = GetDriverPath();
    std::optional<std::size_t> triple;  // the keyword's position
    bool dfuSt = false;
    bool dfuNxp = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument != "IDSTARTDB" && argument != "IDSTARTDBDB" && argument != "IDSTARTDBDC") continue;
        if (argument == "IDSTARTDBDB") dfuSt = true;
        if (argument == "IDSTARTDBDC") dfuNxp = true;
        // Each keyword with two arguments after it replaces the triple, while the DFU flags keep
        // whatever any keyword set, even a keyword without a triple.
        if (i + 2 < arguments.size()) triple = i;
    }
    if (!triple) return kHelperBadCommandLine;
    const std::string& hardwareId = arguments[*triple + 1];
    const std::string& infName = arguments[*triple + 2];

    std::string folder = driverFolder;
    if (dfuSt || dfuNxp) {
        char programFiles[MAX_PATH];
        if (SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, programFiles) != S_OK) {
            trace("the program files folder is not known");
            return kHelperBadCommandLine;
        }
        // When both DFU keywords are given, DFU_ST is used.
        folder = std::string(programFiles) + (dfuSt ? kDfuStFolder : kDfuNxpFolder);
    }
    const std::string infPath = folder + "\\" + infName;
    // A path of MAX_PATH characters would leave no room for its terminator.
    if (infPath.size() >= MAX_PATH) {
        trace(fmt::format("{} is longer than a path may be", infPath));
        return kHelperBadCommandLine;
    }
    trace(fmt::format("installing {} for {}", infPath, hardwareId));
    BOOL reboot = FALSE;
    DWORD result = DriverPackageInstallA(infPath.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot);
    trace(fmt::format("DriverPackageInstall: {}, reboot {}, last error {}", result, reboot, GetLastError()));
    // The exit code is 0 whatever the installer returned.
    return 0;
}
