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
    // Plugs a new device on the first free root port. Throws LabError when
    // every port is taken or the serial number is another device's.
    PluggedDevice& plug(const ProductChoice& product, std::optional<ULONG> serial);
    // Plugs an ST bootloader chip of the DFU product `name` on the first
    // free root port. Throws LabError.
    PluggedDevice& plugDfuChip(const std::string& name);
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
    // The HID stack with the HID filter below it, as the product
    // installation leaves them; done when the first HID controller is plugged.
    void installHidStack();
    // The flight-sim bus driver, bound to interface 0 of the composite
    // controllers; done when the first one is plugged.
    void installBusDriver();
    std::vector<SavedEvent> runEvents();
    void finishCapture();
    // The next device number; a LabError once they are all given out.
    unsigned takeDeviceId();
    std::string deviceNumbersUsedUp() const;

    std::filesystem::path folder_;
    std::string command_;
    FolderLock lock_;
    LabState state_;
    unsigned run_ = 1;  // this run's number: one more than the runs saved before it
    std::filesystem::path captureFile_;
    std::unique_ptr<sim::Machine> machine_;
    std::list<PluggedDevice> devices_;
    std::unique_ptr<LabUserMode> userMode_;
    std::size_t runEventsSaved_ = 0;
    bool hidStackInstalled_ = false;
    bool busDriverInstalled_ = false;
    bool bare_ = false;
};

}  // namespace lab
