// The driver store of one machine and the package installer's call
// (DriverPackageInstallA). A package is known by its INF file's name: the
// packages a store can read are offered to it (the stand-in for reading an
// INF), with the files the package copies into the system folder and what
// installing it tells Plug and Play (its services and bindings). Installing
// an INF found in the file system copies the files, binds the drivers and
// has Plug and Play build again the stacks of every present device that
// the package now matches, as the platform's installer does with
// DRIVER_PACKAGE_FORCE.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/time.h"
#include "platform/win32/types.h"

namespace pnp {
class Manager;
}

inline constexpr DWORD DRIVER_PACKAGE_REPAIR = 0x00000001;
inline constexpr DWORD DRIVER_PACKAGE_SILENT = 0x00000002;
inline constexpr DWORD DRIVER_PACKAGE_FORCE = 0x00000004;

namespace win32 {

class System;

struct DriverPackageFile {
    std::string name;         // in the package's folder ("amd64\X.sys")
    std::string destination;  // in the system folder ("drivers\X.sys"); empty: not copied
};

struct DriverPackage {
    std::string infName;  // "X.inf", compared without regard to case
    std::string version;  // the driver version the INF states
    std::vector<DriverPackageFile> files;
    // Registers the package's services and bindings; false when that fails.
    std::function<bool(pnp::Manager&)> bind;
};

struct InstalledPackage {
    std::string infName;
    std::string version;
    std::string infPath;
    sim::Time time{0};
};

struct InstallCall {
    std::string infPath;
    DWORD flags = 0;
    DWORD result = 0;
};

class DriverStore {
public:
    explicit DriverStore(System& system);

    void offer(DriverPackage package);
    // DriverPackageInstallA: ERROR_FILE_NOT_FOUND for an INF or a package
    // file missing, ERROR_FILENAME_EXCED_RANGE for a path of MAX_PATH bytes or
    // more, ERROR_INVALID_DATA for an INF the store cannot read,
    // ERROR_SERVICE_EXISTS when its drivers cannot be bound. Waits until Plug
    // and Play has built the matching devices again.
    DWORD install(const std::string& infPath, DWORD flags, bool& rebootNeeded);

    std::vector<InstalledPackage> installed() const;
    // A package installed earlier (a machine booted again): recorded as
    // installed and its drivers as bound already, nothing copied or bound.
    void recordInstalled(const InstalledPackage& package);
    std::vector<InstallCall> calls() const;
    // The next install fails with `error`, before anything is done.
    void failNextInstall(DWORD error);

private:
    DWORD doInstall(const std::string& infPath, bool& rebootNeeded);

    System& system_;
    mutable std::mutex mutex_;
    std::map<std::string, DriverPackage> offered_;  // by upper-case INF name
    std::set<std::string> bound_;                    // upper-case INF names whose drivers are bound
    std::vector<InstalledPackage> installed_;
    std::vector<InstallCall> calls_;
    DWORD nextFailure_ = 0;
};

}  // namespace win32

DWORD DriverPackageInstallA(LPCSTR infPath, DWORD flags, PVOID installerInfo, BOOL* needReboot);
