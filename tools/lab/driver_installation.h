// The package's drivers on the lab's machine. A machine made with --bare
// starts without the drivers the install helper installs (the HID filter,
// the bus driver, the DFU driver): a device plugged in runs without its
// driver until the service, running, starts the helper for it. Every
// machine has the package's files in place (the driver folder, the DFU
// folder) and the helper's program; what a bare machine's helper installed
// is kept in the registry ("HKLM\SOFTWARE\FsimLab\Drivers": "Bare",
// "Installed" as "INF=version" strings) and bound again at the next boot.
// The bulk driver is not one the helper installs: it is there on every
// machine.
#pragma once

#include <string>
#include <vector>

namespace sim {
class Machine;
}
namespace win32 {
class System;
}

namespace lab {

// Whether the machine was made bare; `makeBare` marks a new machine so.
bool labMachineIsBare(sim::Machine& machine, bool makeBare);
// The packages a bare machine installed in earlier runs, bound again (before
// devices are plugged).
void bindInstalledPackages(sim::Machine& machine);
// Once user mode is up: the package's files and the helper's program, and
// the store's record of what is installed (on a machine that is not bare,
// every package, with its installed files).
void setUpDriverPackages(win32::System& system, bool bare);
// Keeps the store's installed packages for the next run.
void recordInstalledPackages(win32::System& system);

}  // namespace lab
