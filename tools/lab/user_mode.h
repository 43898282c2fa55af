// The machine's user mode in the lab: the Win32 stand-in on the session's
// machine with the Hotas service's program installed at its path, so that
// a person runs the service's command line and the service control manager
// runs the service as on the platform. A service that was running when the
// state was last saved is started again when the lab boots the machine
// (its configuration lives in the saved registry; the running set in
// "HKLM\SOFTWARE\FsimLab\Services", value "Running").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/system.h"

namespace lab {

inline constexpr char kServiceImagePath[] = "C:\\Program Files\\Orvane\\Drivers\\qzHInstall.exe";

class LabUserMode {
public:
    // Boots user mode: the services recorded as running are started.
    explicit LabUserMode(sim::Machine& machine);
    // Stops every running service before the machine goes.
    ~LabUserMode();
    LabUserMode(const LabUserMode&) = delete;
    LabUserMode& operator=(const LabUserMode&) = delete;

    win32::System& system() { return system_; }
    // Records the running services in the registry, for the next boot.
    void recordRunning();
    // Runs the service's program from a command line (as a person would);
    // returns what it printed.
    std::string runServiceProgram(const std::vector<std::string>& arguments);

private:
    sim::Machine& machine_;
    win32::System system_;
};

}  // namespace lab
