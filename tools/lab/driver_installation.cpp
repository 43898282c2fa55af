/*
 * Keeps the lab machine's driver state in one registry key: a "Bare" DWORD flag and an "Installed"
 * multi-string of INF=version entries. recordInstalledPackages writes the driver store's installed
 * list there. In the next run, bindInstalledPackages rebinds those packages, and
 * setUpDriverPackages, on a bare machine, records them in the store again. A machine that is not
 * bare instead gets every package's installed files and a store record at the package version.
 */
#include "tools/lab/driver_installation.h"

#include <fmt/format.h>

#include "driverpackages/driver_packages.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/system.h"

namespace lab {
namespace {

constexpr char kDriversKey[] = "\\REGISTRY\\MACHINE\\SOFTWARE\\FsimLab\\Drivers";
constexpr char kBareValue[] = "Bare";
constexpr char kInstalledValue[] = "Installed";

// "INF=version" entries.
std::vector<std::pair<std::string, std::string>> savedInstalled(sim::Machine& machine) {
    std::vector<std::pair<std::string, std::string>> out;
    auto saved = machine.kernel().registry().getMultiSz(kDriversKey, kInstalledValue);
    for (const std::string& entry : saved.value_or(std::vector<std::string>{})) {
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        out.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return out;
}

}  // namespace

// Only a true `makeBare` writes the flag, and it is never cleared here; a missing value reads as
// not bare.
bool labMachineIsBare(sim::Machine& machine, bool makeBare) {
    km::Registry& registry = machine.kernel().registry();
    if (makeBare) {
        registry.createKey(kDriversKey);
        registry.setDword(kDriversKey, kBareValue, 1);
    }
    return registry.getDword(kDriversKey, kBareValue).value_or(0) != 0;
}

void bindInstalledPackages(sim::Machine& machine) {
    // Only the INF name is used for binding; the saved version is ignored.
    for (const auto& [inf, version] : savedInstalled(machine)) packages::bindPackage(machine.pnp(), inf);
}

void setUpDriverPackages(win32::System& system, bool bare) {
    packages::placeDriverPackages(system);
    sim::Machine& machine = system.machine();
    // On a bare machine only the packages saved in earlier runs are recorded, and no installed
    // files are written.
    if (bare) {
        for (const auto& [inf, version] : savedInstalled(machine)) {
            system.driverStore().recordInstalled(win32::InstalledPackage{inf, version, "", sim::Time{0}});
        }
        return;
    }
    packages::writeInstalledFiles(system);
    const win32::FileVersion v = packages::kPackageVersion;
    for (const std::string& inf : packages::packageInfNames()) {
        // Every package is recorded at the same version, formatted as major.minor.build.revision.
        system.driverStore().recordInstalled(win32::InstalledPackage{
            inf, fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.revision), "", sim::Time{0}});
    }
}

void recordInstalledPackages(win32::System& system) {
    std::vector<std::string> entries;
    for (const win32::InstalledPackage& each : system.driverStore().installed()) {
        entries.push_back(each.infName + "=" + each.version);
    }
    km::Registry& registry = system.machine().kernel().registry();
    registry.createKey(kDriversKey);
    // The value is replaced with the store's current list, so a package no longer installed drops
    // out.
    registry.setMultiSz(kDriversKey, kInstalledValue, entries);
}

}  // namespace lab
