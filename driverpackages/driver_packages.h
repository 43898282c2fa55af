// The package as it lies on a machine before anything is installed: the
// driver folder with the install helper, the INF files and the driver
// files (with their version resources) of the HID filter and the bus
// driver, and the DFU driver's folder under the 32-bit program files. The
// machine's driver store is told what each INF installs (its services and
// bindings) and the helper's program is registered at its path, so that
// the service finds the files and starts the helper as on the platform.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/version_api.h"

namespace win32 {
class System;
}
namespace pnp {
class Manager;
}

namespace packages {

inline constexpr char kDriverFolder[] = "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers";
inline constexpr char kDfuFolder[] = "C:\\Program Files (x86)\\Pellmar\\DFU_ST";
inline constexpr win32::FileVersion kPackageVersion{3, 1, 2, 7};

// Writes the package's files into the machine's file system, offers its
// INFs to the driver store and registers the helper's program.
void placeDriverPackages(win32::System& system, win32::FileVersion version = kPackageVersion);

// For a machine built with the drivers bound already (as after an earlier
// install): the installed copies of the files in the system folder.
void writeInstalledFiles(win32::System& system, win32::FileVersion version = kPackageVersion);

// Binds the drivers of the package `infName` (compared without regard to
// case) as its install does; false for an INF not in the package or a
// binding that fails.
bool bindPackage(pnp::Manager& manager, const std::string& infName);
// The INF names of the package.
std::vector<std::string> packageInfNames();

}  // namespace packages
