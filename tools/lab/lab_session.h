// The machine a lab command works on: the state folder read (and locked
// against a second lab using it at the same time), a simulated machine
// booted with the saved registry and the saved devices plugged on their
// ports, the USB capture opened when asked for; and, when the command is
// done, everything saved back: the registry, the devices with the memory
// runs that changed, this run's event-log entries.
//
// Every command that runs the machine goes through one session; commands
// to come (update, control codes) use the same one.
#pragma once

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dfuse_bootloader_device.h"
#include "devices/fsim_controller.h"
#include "devices/generic_bulk_device.h"
#include "devices/hid_controller.h"
#include "platform/machine/machine.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/state_file.h"

namespace lab {

class LabUserMode;

// The DFU product name of a chip a controller rebooted into when the lab has
// no product for that application.
inline constexpr const char* kBareDfuProductName = "application";

struct LabOptions {
    std::filesystem::path stateFolder = "fsim-lab-state";
    bool json = false;
    std::optional<std::uint64_t> seed;
    std::filesystem::path capture;  // empty: no capture
    // A new machine without the drivers the install helper installs.
    bool bare = false;
};

struct PluggedDevice {
    DeviceRecord record;
    std::shared_ptr<devices::GenericBulkDevice> model;  // a bulk product's; null for the other kinds
    std::shared_ptr<usb::UsbDevice> port;
    std::shared_ptr<devices::HidController> hid;  // a HID controller's; null for the other kinds
    std::shared_ptr<devices::DfuSeBootloaderDevice> dfuChip;  // a DFU chip's; null for the other kinds
    std::shared_ptr<devices::FsimController> fsim;  // a composite flight controller's; null for the other kinds

    // The emulated device, whatever its kind.
    std::shared_ptr<devices::UsbDevice> usbModel() const;
};

struct PluggedHub {
    HubRecord record;
    usb::Hub* hub = nullptr;  // the bus's; valid as long as the machine
};

// Ports of the hubs the lab adds by itself when a device would take the
// last free port of a controller.
inline constexpr USHORT kAutomaticHubPorts = 7;

class LabSession {
public:
    // Throws StateFileError for a state it cannot use (the folder is then
    // left as it was) and LabError when the folder is in use or the capture
    // file cannot be written.
    LabSession(const LabOptions& options, std::string command);
    ~LabSession();
    LabSession(const LabSession&) = delete;
    LabSession& operator=(const LabSession&) = delete;

    sim::Machine& machine() { return *machine_; }
    // The machine's user mode (tools/lab/user_mode.h): its services run in
    // every command, as the machine's other state does.
    LabUserMode& userMode() { return *userMode_; }
    // Made with --bare: the helper installs the drivers (driver_installation.h).
    bool bare() const { return bare_; }
    unsigned run() const { return run_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& captureFile() const { return captureFile_; }
    // USB records written to the capture file so far.
    std::size_t captured();

    // A list: a device's reference stays good while others come and go.
    std::list<PluggedDevice>& devices() { return devices_; }
    // A device by its number, or by its serial number (0x12345678, or the
    // eight hexadecimal digits of the USB serial string). Throws LabError,
    // also for a DFU chip unless `dfuChipWanted`.
    PluggedDevice& find(std::string_view reference, bool dfuChipWanted = false);
    // The same for a command that talks to the bulk driver: a device of
    // another kind is a LabError naming the command.
    PluggedDevice& findBulk(std::string_view reference, std::string_view command);
    // The hubs, each after the hub it is plugged into.
    const std::list<PluggedHub>& hubs() const { return hubs_; }
    // A hub by its number, or null.
    const PluggedHub* findHub(std::string_view reference) const;
    // The host controller numbered `number` (from 1), added with those
    // before it when the machine has fewer. Throws LabError above
    // kMaxControllers.
    usb::HostController& controller(unsigned number);
    // Host controllers the machine has now.
    unsigned controllers() const { return unsigned(controllers_.size()); }

    // Plugs a new device on the shallowest free port of `controller`; when
    // that is the last free port, a hub of kAutomaticHubPorts goes there
    // first (while the controller has addresses for both). Throws LabError
    // when every port is taken, the controller has no free address (the
    // device failed enumeration), or the serial number is another device's.
    PluggedDevice& plug(const ProductChoice& product, std::optional<ULONG> serial, unsigned controller = 1);
    // Plugs an ST bootloader chip of the DFU product `name` the same way.
    // Throws LabError.
    PluggedDevice& plugDfuChip(const std::string& name, unsigned controller = 1);
    // Plugs a hub of `ports` ports on the shallowest free port of
    // `controller`. Throws LabError.
    PluggedHub& plugHub(USHORT ports, unsigned controller = 1);
    // A device, or a hub with nothing plugged into it.
    void unplug(unsigned id);
    // Takes `device` off its port and plugs it there again: its drivers
    // start on it afresh (they read their parameters again).
    void replug(PluggedDevice& device);
    // A HID controller that rebooted into its DFU bootloader has left its
    // port to an ST bootloader chip: from now on the device is that chip
    // (and is saved as one). save() does it too.
    void adoptRebootedChips();

    // The event log: earlier runs' entries, then this run's so far.
    std::vector<SavedEvent> events();
    // Forget the earlier runs' entries (this run's stay).
    void clearSavedEvents() { state_.events.clear(); }

    // Writes the state back. Throws StateFileError when it cannot, and
    // sim::MachineFailure, saving nothing, when the machine has failed.
    // With --capture, a write to the capture file that failed (a full
    // disk) is then a LabError, after the state is saved.
    void save();

private:
    // Held for the session's life, released however the session ends (a
    // constructor that throws included).
    class FolderLock {
    public:
        FolderLock() = default;
        ~FolderLock();
        void lock(const std::filesystem::path& folder);

    private:
        int fd_ = -1;
    };

    // The device's model by its kind (throws StateFileError for a damaged record).
    static PluggedDevice makePlugged(const DeviceRecord& record);
    void plugModel(PluggedDevice& device);
    // The bus's hub a placement's port belongs to. Throws LabError.
    usb::Hub& hubFor(const Placement& placement);
    // The hub described by `record` on the bus, kept in hubs_.
    PluggedHub& plugHubAt(const HubRecord& record);
    // The first free ports of `controller`, shallowest first, at most `count`.
    std::vector<Placement> freePorts(unsigned controller, std::size_t count);
    // Where a new device goes (a hub added first when needed).
    Placement placeDevice(unsigned controller);
    // Plugs the device last added to devices_, or takes it out again when
    // the bus refuses it.
    void plugNewest();
    // The HID stack with the HID filter below it, as the product
    // installation leaves them; done when the first HID controller is plugged.
    void installHidStack();
    // The flight-sim bus driver, bound to interface 0 of the composite
    // controllers; done when the first one is plugged.
    void installBusDriver();
    std::vector<SavedEvent> runEvents();
    void finishCapture();
    // The next device number; a LabError once they are all given out.
    unsigned nextDeviceNumber() const;
    std::string deviceNumbersUsedUp() const;

    std::filesystem::path folder_;
    std::string command_;
    FolderLock lock_;
    LabState state_;
    unsigned run_ = 1;  // this run's number: one more than the runs saved before it
    std::filesystem::path captureFile_;
    std::unique_ptr<sim::Machine> machine_;
    std::list<PluggedDevice> devices_;
    std::list<PluggedHub> hubs_;
    // By controller and the ports from its root hub: the hubs on the bus.
    std::map<std::pair<unsigned, std::vector<USHORT>>, usb::Hub*> hubIndex_;
    std::vector<usb::HostController*> controllers_;
    std::unique_ptr<LabUserMode> userMode_;
    std::size_t runEventsSaved_ = 0;
    bool hidStackInstalled_ = false;
    bool busDriverInstalled_ = false;
    bool bare_ = false;
};

// A LabError naming `command` unless `device` is one of the bulk driver's.
void requireBulkDevice(const PluggedDevice& device, std::string_view command);

}  // namespace lab
