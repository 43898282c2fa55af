/*
 * Builds the kit's three driver packages from one version, then places their files on the machine,
 * offers them to the driver store, binds one by INF name, lists the INF names or writes the
 * installed copies into the system folder. packages() builds a fresh list on every call, so each
 * entry point sees the same three entries in the same order. The filter and bus packages live in
 * kDriverFolder, the DFU package in kDfuFolder. Every driver file gets a version resource made
 * from the given version, and every INF a DriverVer line carrying the same dotted text.
 */
#include "driverpackages/driver_packages.h"

#include <fmt/format.h>
#include <strings.h>

#include "PelDFUDevice_VST/lifecycle/driver_package.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "platform/kernel/files.h"
#include "platform/machine/machine.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/files_api.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/system.h"
#include "qzHidFsimBus/lifecycle/driver_package.h"
#include "qzinstallhelperkvs/install_helper.h"

namespace packages {
namespace {

// Pairs a package with the folder its INF and its source files are written to.
struct Package {
    const char* folder;
    win32::DriverPackage package;
};

std::vector<Package> packages(win32::FileVersion version) {
    const std::string text = fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.revision);
    // Each file pair is a source path under the package folder and a destination under the system
    // folder; the bind lambda runs the package's own install routine against the PnP manager.
    win32::DriverPackage filter{
        "PelHidUsbLowerDevKVS.inf",
        text,
        {{"amd64\\PelHidUsbDevLowerKVS.sys", "drivers\\PelHidUsbDevLowerKVS.sys"},
         {"amd64\\PelSTDFUDevUpdate64.dll", "PelSTDFUDevUpdate.dll"}},
        [](pnp::Manager& manager) { return pelhid::AddHidFilterToHidStack(manager); }};
    win32::DriverPackage bus{"qzHidFsimBus.inf",
                             text,
                             {{"amd64\\qzHidFsimBus.sys", "drivers\\qzHidFsimBus.sys"}},
                             [](pnp::Manager& manager) { return fsimbus::InstallBusDriverPackage(manager); }};
    win32::DriverPackage dfu{"PelSTDFUDev.inf",
                             text,
                             {{"amd64\\PelSTDFUDev.sys", "drivers\\PelSTDFUDev.sys"},
                              {"amd64\\PelSTDFUDevUpdate64.dll", "PelSTDFUDevUpdate.dll"}},
                             [](pnp::Manager& manager) { return peldfu::InstallDfuDriverPackage(manager); }};
    // The order (filter, bus, DFU) is the order bindPackage searches and packageInfNames lists.
    return {{kDriverFolder, filter}, {kDriverFolder, bus}, {kDfuFolder, dfu}};
}

void write(km::FileSystem& files, const std::string& path, win32::FileVersion version) {
    // The file is written at the kernel name of the Win32 path, with a version resource built from
    // `version`.
    files.writeFile(win32::kernelFileName(path), win32::makeVersionedFile(version, path));
}

}  // namespace

void placeDriverPackages(win32::System& system, win32::FileVersion version) {
    km::FileSystem& files = system.machine().kernel().files();
    for (const Package& each : packages(version)) {
        files.writeFile(win32::kernelFileName(std::string(each.folder) + "\\" + each.package.infName),
                        fmt::format("[Version]\nDriverVer={}\n", each.package.version));
        for (const win32::DriverPackageFile& file : each.package.files) {
            write(files, std::string(each.folder) + "\\" + file.name, version);
        }
        // Offered only after the INF and its files are on disk.
        system.driverStore().offer(each.package);
    }
    const std::string helper = std::string(kDriverFolder) + "\\qzInstallHelperKVS.exe";
    write(files, helper, version);
    // The helper's program is bound to its path; the process argument is ignored and only the
    // arguments reach qzInstallHelperMain.
    system.services().registerProgram(helper, [](win32::Process&, const std::vector<std::string>& arguments) {
        return qzInstallHelperMain(arguments);
    });
}

bool bindPackage(pnp::Manager& manager, const std::string& infName) {
    // Uses kPackageVersion, because the version changes no binding. The first case-insensitive
    // match decides, and its bind result is returned.
    for (const Package& each : packages(kPackageVersion)) {
        if (strcasecmp(each.package.infName.c_str(), infName.c_str()) == 0) return each.package.bind(manager);
    }
    return false;
}

std::vector<std::string> packageInfNames() {
    std::vector<std::string> names;
    for (const Package& each : packages(kPackageVersion)) names.push_back(each.package.infName);
    return names;
}

void writeInstalledFiles(win32::System& system, win32::FileVersion version) {
    km::FileSystem& files = system.machine().kernel().files();
    // The system folder path comes from knownFolder(CSIDL_SYSTEM).
    const std::string systemFolder = *win32::knownFolder(CSIDL_SYSTEM);
    for (const Package& each : packages(version)) {
        for (const win32::DriverPackageFile& file : each.package.files) {
            // A file with an empty destination has no installed copy and is skipped.
            if (!file.destination.empty()) write(files, systemFolder + "\\" + file.destination, version);
        }
    }
}

}  // namespace packages
