// The machine a campaign works on: a lab session in a folder of its own
// with one device of every driver on the root ports (a classic and a
// second-family bulk product, the sector storage, a display-module product,
// two HID controllers under the HID filter, one of which reboots into its
// DFU bootloader, a composite flight controller under the bus driver and a
// DFU chip), and the Hotas service installed and running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/lab/lab_session.h"

namespace campaign {

enum class Role {
    Classic,        // bulk driver, classic bootloader
    SecondFamily,   // bulk driver, second family
    SectorStorage,  // bulk driver, product code 31
    DisplayModule,  // bulk driver, a display module behind a UART bridge
    RebootingHid,   // HID filter; reboots into a DFU chip
    Hid,            // HID filter
    Composite,      // flight-sim bus driver with its quadrant units
    DfuChip,        // DFU driver
};
const char* toString(Role role);
inline constexpr Role kRoles[] = {Role::Classic,      Role::SecondFamily, Role::SectorStorage, Role::DisplayModule,
                                  Role::RebootingHid, Role::Hid,          Role::Composite,     Role::DfuChip};

// A temporary folder, removed with everything in it when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class Fleet {
public:
    // Boots a machine with `seed` in a fresh folder under `scratch` and
    // plugs the devices of `roles` (every role by default). Throws
    // lab::LabError when a device cannot be plugged.
    Fleet(const std::filesystem::path& scratch, std::uint64_t seed, const std::vector<Role>& roles = {});
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    lab::LabSession& session() { return *session_; }
    sim::Machine& machine() { return session_->machine(); }
    // The device playing `role`; null when none is plugged.
    lab::PluggedDevice* device(Role role);
    // Whether the rebooting HID controller has become its DFU chip.
    bool rebooted();
    // The chip a rebooted controller left is unplugged and a fresh
    // controller plugged in its place.
    void replaceRebooted();
    // Installs and starts the Hotas service; its program's output.
    std::string startService(bool install);
    std::string stopService();

private:
    void plug(Role role);

    std::unique_ptr<lab::LabSession> session_;
    std::vector<std::pair<Role, unsigned>> ids_;  // role and lab device number
};

}  // namespace campaign
