/*
 * Builds the machine a lab command runs on out of the state folder and writes it back when the
 * command is done. The constructor locks the folder, reads the saved state, boots a simulated
 * machine with the saved registry, installs drivers according to whether the machine is bare,
 * opens the capture, then rebuilds the saved USB tree (controllers, hubs parents first, devices)
 * before starting user mode. Commands then plug, find and unplug devices through freePorts,
 * placeDevice and plugNewest, which keep devices_, hubs_, hubIndex_ and state_.nextDeviceId in
 * step. save() first turns rebooted HID controllers into bootloader chips, then writes the
 * registry, each device's changed memory and the event log; runEventsSaved_ keeps a second save in
 * one run from writing the same entries twice.
 */
#include "tools/lab/lab_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/lifecycle/driver_package.h"
#include "devices/dfuse_products.h"
#include "tools/lab/dfu_chip_state.h"
#include "driverutils/options.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "kx7bulk/lifecycle/driver_package.h"
#include "platform/core/unicode.h"
#include "platform/hid/hid_stack.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/registry.h"
#include "qzHidFsimBus/lifecycle/driver_package.h"
#include "tools/arguments/number_text.h"
#include "tools/lab/child_units.h"
#include "tools/lab/driver_installation.h"
#include "tools/lab/hid_products.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/user_mode.h"

namespace lab {
namespace {

namespace fs = std::filesystem;

// The machine's files ("\??\C:\...": dumps the drivers write) live here.
constexpr const char* kFilesFolderName = "files";
// The file FolderLock::lock opens and flock()s inside the state folder; it stays there between
// runs.
constexpr const char* kLockFileName = "lock";

// Every driver's message table, so that the log renders their entries
// whichever of them has been loaded in this run.
void registerMessageTables(km::EventLog& log) {
    // Each table is registered under its driver's name; built as a map, so two entries with one id
    // keep the later text.
    for (const driverutils::Options* options : {&driverutils::kBulkDriverOptions, &driverutils::kHidFilterOptions,
                                                &driverutils::kBusDriverOptions, &driverutils::kDfuDriverOptions}) {
        std::map<ULONG, std::string> table;
        for (const driverutils::MessageEntry& entry : options->messages) table[entry.id] = entry.text;
        log.registerMessageTable(options->driverName, std::move(table));
    }
}

// The largest ULONG is the limit handed to parseDigits, so a value it returns fits the ULONG cast
// below; text it rejects gives nullopt.
std::optional<ULONG> parseUnsigned(std::string_view text, int base) {
    const std::optional<std::uint64_t> value = toolargs::parseDigits(text, base, 0xFFFFFFFF);
    if (!value) return std::nullopt;
    return ULONG(*value);
}

}  // namespace

LabSession::LabSession(const LabOptions& options, std::string command)
    : folder_(options.stateFolder), command_(std::move(command)) {
    // Refused before anything is created or locked.
    if (folder_.empty()) throw LabError("the state folder cannot be empty");
    std::error_code error;
    // The error_code overloads do not throw; a folder that cannot be examined is left for
    // create_directories below to report.
    if (fs::exists(folder_, error) && !fs::is_directory(folder_, error)) {
        throw LabError(fmt::format("{} is not a folder (--state names the lab's state folder)", folder_.string()));
    }
    // Creates the state folder along with its "files" subfolder; it must exist before the lock
    // file can be opened in it.
    fs::create_directories(folder_ / kFilesFolderName, error);
    if (error) throw LabError(fmt::format("the state folder {} cannot be made: {}", folder_.string(), error.message()));
    // Taken before the state is read, so a second command cannot read a state this one is about to
    // rewrite; if the constructor throws after this, lock_'s destructor still releases it.
    lock_.lock(folder_);
    // With no saved state, state_ keeps its defaults, with no runs counted.
    if (auto saved = readState(folder_)) state_ = std::move(*saved);
    // The counters stop at their limits rather than wrap: a state that
    // could not number this run, or a device, is not run on.
    if (state_.runs == std::numeric_limits<unsigned>::max()) {
        throw LabError(fmt::format("the state in {} has counted {} runs, the most it can; use a new state folder",
                                   folder_.string(), state_.runs));
    }
    // A state that has counted 4 runs makes this run 5.
    run_ = state_.runs + 1;

    sim::MachineOptions machineOptions;
    machineOptions.seed = options.seed;
    machineOptions.sandbox = fs::absolute(folder_ / kFilesFolderName);
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    // An empty saved registry (a first run) leaves the machine with the registry it booted with.
    if (!state_.registryJson.empty()) {
        try {
            machine_->kernel().registry().fromJson(state_.registryJson);
        } catch (const km::RegistryFileError& registryError) {
            // A registry the machine cannot load is reported as a fault of the state file, naming
            // that file.
            throw StateFileError(fmt::format("{}: registry: {}", (folder_ / kStateFileName).string(),
                                             registryError.what()));
        }
    }
    // Done before any driver package is installed or device plugged, so every entry can be
    // rendered.
    registerMessageTables(machine_->kernel().eventLog());
    // The package's drivers, as their installation leaves them: a plugged
    // controller starts with the bulk driver.
    if (!kx7bulk::InstallBulkDriverPackage(machine_->pnp()))
        throw LabError("the bulk driver cannot be installed: its service name is taken");
    // --bare counts only on a state with no runs; later runs pass false and labMachineIsBare
    // decides from the machine as loaded.
    bare_ = labMachineIsBare(*machine_, options.bare && state_.runs == 0);
    if (bare_) {
        // The system's HID stack, and what the helper installed so far.
        installHidStack();
        bindInstalledPackages(*machine_);
    } else if (!peldfu::InstallDfuDriverPackage(machine_->pnp())) {
        // Every ST bootloader that arrives, on any port at any time, gets the
        // DFU driver.
        throw LabError("the DFU driver cannot be installed: its service name is taken");
    }

    // Opened before the saved tree is plugged below.
    if (!options.capture.empty()) {
        captureFile_ = options.capture;
        if (!machine_->usb().capture().open(captureFile_)) {
            throw LabError(fmt::format("the capture file {} cannot be written: {}", captureFile_.string(),
                                       std::strerror(errno)));
        }
    }

    // Make every model first, so a damaged device record fails the command
    // before anything is plugged.
    for (const DeviceRecord& record : state_.devices) devices_.push_back(makePlugged(record));
    // The tree as it was saved: the controllers, the hubs (parents first),
    // then the devices on their ports.
    unsigned controllersUsed = 1;
    // At least controller 1; otherwise the highest controller any saved hub or device uses: a hub
    // on 3 and a device on 2 give 3, and controller(3) adds controllers 1 to 3. A number above
    // kMaxControllers is a LabError from controller(), thrown before the try.
    for (const HubRecord& hub : state_.hubs) controllersUsed = std::max(controllersUsed, hub.placement.controller);
    for (const DeviceRecord& record : state_.devices) {
        controllersUsed = std::max(controllersUsed, record.placement.controller);
    }
    controller(controllersUsed);
    try {
        // Saved order matters: hubFor finds a hub's parent through hubIndex_, which only holds
        // hubs already plugged.
        for (const HubRecord& hub : state_.hubs) plugHubAt(hub);
        for (PluggedDevice& device : devices_) plugModel(device);
    } catch (const LabError& error) {
        // Only a hand-made state holds more than a controller takes.
        throw StateFileError(fmt::format("{}: {}", (folder_ / kStateFileName).string(), error.what()));
    }
    // Lets the drivers start on everything plugged before packets are sent or user mode is made.
    machine_->settle();
    // A composite controller's quadrants arrive as its packets tell the bus
    // driver of them.
    for (PluggedDevice& device : devices_) {
        // Only composite controllers whose record holds connected quadrants.
        if (device.fsim && !device.record.quadrants.empty()) sendTopologyPackets(*this, *device.fsim);
    }
    // Made last, once every saved device has been plugged and settled.
    userMode_ = std::make_unique<LabUserMode>(*machine_);
    setUpDriverPackages(userMode_->system(), bare_);
}

// Tears down user mode, then the devices' models, then the machine; lock_ goes after all of them,
// so the folder stays locked until the machine is gone.
LabSession::~LabSession() {
    userMode_.reset();
    devices_.clear();
    machine_.reset();
}

LabSession::FolderLock::~FolderLock() {
    // Closing the descriptor releases the flock taken on it.
    if (fd_ >= 0) ::close(fd_);
}

void LabSession::FolderLock::lock(const fs::path& folder) {
    const fs::path file = folder / kLockFileName;
    // O_CREAT makes the lock file on first use; O_CLOEXEC keeps the descriptor, and so the lock,
    // out of any program this process starts.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw LabError(fmt::format("{} cannot be opened: {}", file.string(), std::strerror(errno)));
    // LOCK_NB makes a folder held by another command fail at once instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        throw LabError(fmt::format("the state folder {} is in use by another lab command", folder.string()));
    }
}

// Returns whichever kind-specific model is set, checked in this order; the generic bulk model is
// the last resort.
std::shared_ptr<devices::UsbDevice> PluggedDevice::usbModel() const {
    if (hid) return hid;
    if (dfuChip) return dfuChip;
    if (fsim) return fsim;
    return model;
}

PluggedDevice LabSession::makePlugged(const DeviceRecord& record) {
    // Every model pointer and the port start null; only the one matching record.kind is filled
    // below.
    PluggedDevice device{record, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (record.kind == DeviceKind::Dfu) {
        device.dfuChip = makeDfuChip(record);
    } else if (record.kind == DeviceKind::Hid) {
        device.hid = makeHidController(record);
    } else if (record.kind == DeviceKind::Fsim) {
        devices::FsimControllerOptions options;
        // The lab's serial number in the EEPROM (where the driver reads it) and
        // as the USB serial string.
        options.serial = record.serial;
        // Eight upper-case hex digits: serial 0x1A2B becomes "00001A2B".
        options.serialString = core::toUtf16(fmt::format("{:08X}", record.serial));
        // 7, 10 and 11 are the only product codes a composite controller takes; any other code
        // marks the record as damaged.
        switch (record.productCode) {
            case 7: device.fsim = std::make_shared<devices::FsimController>(devices::FsimProduct::Yoke, options); break;
            case 10:
                device.fsim = std::make_shared<devices::FsimController>(devices::FsimProduct::PilotSidestick, options);
                break;
            case 11:
                device.fsim =
                    std::make_shared<devices::FsimController>(devices::FsimProduct::CopilotSidestick, options);
                break;
            default:
                throw StateFileError(fmt::format("device {}: {} is no flight controller's product code", record.id,
                                                 record.productCode));
        }
        // Its connectors as the last run left them, in every packet it sends.
        // (the state file's reader checked them against the product).
        for (UCHAR connector : record.quadrants) setQuadrantConnected(*device.fsim, connector, true);
    } else {
        device.model = makeDevice(record);
    }
    return device;
}

void LabSession::installHidStack() {
    if (hidStackInstalled_) return;
    // The HID filter is added only on a machine that is not bare, and only once the HID stack
    // itself went in.
    if (!hid::installHidStack(machine_->pnp()) || (!bare_ && !pelhid::AddHidFilterToHidStack(machine_->pnp()))) {
        throw LabError("the HID stack cannot be installed: its service names are taken");
    }
    // Set only on success, so a second HID device plugged later does not install the stack again.
    hidStackInstalled_ = true;
}

void LabSession::installBusDriver() {
    // On a bare machine the bus driver comes with the package the install
    // helper puts there.
    if (busDriverInstalled_ || bare_) return;
    // Reached only on a machine that is not bare and only once, as busDriverInstalled_ records.
    if (!fsimbus::InstallBusDriverPackage(machine_->pnp())) {
        throw LabError("the flight-sim bus driver cannot be installed: its service name is taken");
    }
    busDriverInstalled_ = true;
}

void LabSession::plugModel(PluggedDevice& device) {
    usb::PlugOptions plugOptions;
    if (device.record.kind == DeviceKind::Dfu) {
        plugOptions.description = fmt::format("ST bootloader, DFU product {}", device.record.dfuProduct);
    } else if (device.record.kind == DeviceKind::Hid) {
        installHidStack();
        plugOptions.description = fmt::format("Flight-sim HID controller, HID product code {}", device.record.productCode);
    } else if (device.record.kind == DeviceKind::Fsim) {
        // Its units are HID devices of their own, on the system's HID stack.
        installHidStack();
        installBusDriver();
        // The bus driver binds to interface 0, so the composite device is plugged with that
        // interface marked.
        plugOptions.compositeInterface = 0;
        plugOptions.description = fmt::format("Composite flight controller, bus product code {}", device.record.productCode);
    } else {
        plugOptions.description = fmt::format("Flight-sim controller, product code {}", device.record.productCode);
    }
    usb::Hub& hub = hubFor(device.record.placement);
    try {
        device.port = machine_->usb().plug(device.usbModel(), hub, device.record.placement.port, plugOptions);
    } catch (const usb::EnumerationFailed& failure) {
        // The hint names the next controller, wrapping from kMaxControllers back to 1: a failure
        // on controller 2 suggests 3.
        throw LabError(fmt::format("{}; \"--controller {}\" plugs it on another controller", failure.what(),
                                   device.record.placement.controller % kMaxControllers + 1));
    }
}

usb::HostController& LabSession::controller(unsigned number) {
    // Controllers are numbered from 1; 0 and anything above kMaxControllers are refused.
    if (number == 0 || number > kMaxControllers) {
        throw LabError(fmt::format("the lab's machine has host controllers 1 to {}, not {}", kMaxControllers, number));
    }
    // Their PCI places: the first is the bus's default one.
    static constexpr ULONG kPciDevices[kMaxControllers] = {20, 26, 29, 13};
    // Adds only the controllers still missing, up to `number`; those already made keep their
    // places.
    while (controllers_.size() < number) {
        usb::Bus& bus = machine_->usb();
        controllers_.push_back(controllers_.empty()
                                   ? &bus.defaultController()
                                   : &bus.addHostController(0, kPciDevices[controllers_.size()], 0, kRootPorts));
    }
    return *controllers_[number - 1];
}

usb::Hub& LabSession::hubFor(const Placement& placement) {
    // An empty hub path means a port of the controller's root hub.
    if (placement.hubPath.empty()) return controller(placement.controller).rootHub();
    // A placement's hubPath is the port path of the hub it sits on, the same key plugHubAt stores.
    auto it = hubIndex_.find({placement.controller, placement.hubPath});
    if (it == hubIndex_.end()) throw LabError(fmt::format("no hub is plugged where {} is", placement.text()));
    return *it->second;
}

PluggedHub& LabSession::plugHubAt(const HubRecord& record) {
    usb::Hub& parent = hubFor(record.placement);
    usb::Hub* hub = nullptr;
    try {
        // The parent refuses a taken or invalid port; both refusals become LabError for the
        // caller.
        hub = &parent.addHub(record.placement.port, record.ports);
    } catch (const usb::EnumerationFailed& failure) {
        throw LabError(failure.what());
    } catch (const std::invalid_argument& refused) {
        throw LabError(fmt::format("no hub can go on {}: {}", record.placement.text(), refused.what()));
    }
    hubs_.push_back(PluggedHub{record, hub});
    // Keyed by the hub's own port path (its hubPath plus its port), which is the hubPath of
    // anything plugged into it.
    hubIndex_[{record.placement.controller, record.placement.ports()}] = hub;
    return hubs_.back();
}

std::vector<Placement> LabSession::freePorts(unsigned number, std::size_t count) {
    // Makes sure the controller exists, adding it and any before it if needed.
    controller(number);
    // Full port paths from the root hub, of devices and hubs alike.
    std::set<std::vector<USHORT>> taken;
    for (const PluggedDevice& device : devices_) {
        if (device.record.placement.controller == number) taken.insert(device.record.placement.ports());
    }
    std::vector<const PluggedHub*> hubs;
    for (const PluggedHub& hub : hubs_) {
        if (hub.record.placement.controller != number) continue;
        taken.insert(hub.record.placement.ports());
        hubs.push_back(&hub);
    }
    // Shallowest first, then in port order.
    std::sort(hubs.begin(), hubs.end(), [](const PluggedHub* a, const PluggedHub* b) {
        const std::vector<USHORT> pa = a->record.placement.ports(), pb = b->record.placement.ports();
        return std::pair(pa.size(), pa) < std::pair(pb.size(), pb);
    });
    std::vector<Placement> free;
    // Walks ports 1 to `ports` under `path`, keeping untaken ones until `count` are found.
    auto collect = [&](const std::vector<USHORT>& path, USHORT ports) {
        std::vector<USHORT> at = path;
        at.push_back(0);
        for (USHORT port = 1; port <= ports && free.size() < count; ++port) {
            at.back() = port;
            if (!taken.contains(at)) free.push_back(Placement{number, path, port});
        }
    };
    // Root ports first, then each hub's, so the result is shallowest first.
    collect({}, kRootPorts);
    for (const PluggedHub* hub : hubs) collect(hub->record.placement.ports(), hub->record.ports);
    return free;
}

Placement LabSession::placeDevice(unsigned number) {
    // Two are enough to tell whether the first free port is also the last one.
    const std::vector<Placement> free = freePorts(number, 2);
    if (free.empty()) {
        throw LabError(fmt::format("every port of host controller {} is taken; unplug a device first, or plug it "
                                   "on another controller (--controller {})",
                                   number, number % kMaxControllers + 1));
    }
    const usb::HostController& bus = controller(number);
    // The last free port gets a hub first, so the tree can grow.
    const bool room = bus.addressesInUse() + 2 <= usb::HostController::kMaxAddress;
    // Only when this is the last free port, a hub may still go there (under kMaxHubTiers tiers)
    // and addresses remain; the device then takes the new hub's port 1.
    if (free.size() == 1 && free[0].hubPath.size() < kMaxHubTiers && room) {
        const PluggedHub& hub = plugHubAt(HubRecord{nextDeviceNumber(), free[0], kAutomaticHubPorts});
        // nextDeviceNumber only reads the counter; the hub's number is spent here, after it was
        // plugged.
        ++state_.nextDeviceId;
        return Placement{number, hub.record.placement.ports(), 1};
    }
    return free[0];
}

PluggedHub& LabSession::plugHub(USHORT ports, unsigned number) {
    if (ports == 0 || ports > kMaxHubPorts) {
        throw LabError(fmt::format("a hub has 1 to {} ports, not {}", kMaxHubPorts, ports));
    }
    // Every free port, so the filter below can choose among all of them.
    std::vector<Placement> free = freePorts(number, std::numeric_limits<std::size_t>::max());
    // A hub goes where the bus allows one: not below five others.
    std::erase_if(free, [](const Placement& placement) { return placement.hubPath.size() >= kMaxHubTiers; });
    if (free.empty()) {
        throw LabError(fmt::format("host controller {} has no free port a hub can go on (five hubs in a row at "
                                   "most); unplug a device first",
                                   number));
    }
    PluggedHub& hub = plugHubAt(HubRecord{nextDeviceNumber(), free.front(), ports});
    ++state_.nextDeviceId;
    return hub;
}

const PluggedHub* LabSession::findHub(std::string_view reference) const {
    // Hubs are found by decimal number only, never by serial.
    const std::optional<ULONG> id = parseUnsigned(reference, 10);
    if (!id) return nullptr;
    for (const PluggedHub& hub : hubs_) {
        if (hub.record.id == *id) return &hub;
    }
    return nullptr;
}

std::size_t LabSession::captured() { return machine_->usb().capture().recorded(); }

PluggedDevice& LabSession::find(std::string_view reference, bool dfuChipWanted) {
    std::optional<ULONG> id, serial;
    // "0x1A2B" is a hex serial; any other eight-character text is read as a hex serial too (so
    // "12345678" is a serial, not device 12345678); anything else is a decimal device number.
    if (reference.starts_with("0x") || reference.starts_with("0X")) {
        serial = parseUnsigned(reference.substr(2), 16);
    } else if (reference.size() == 8) {
        serial = parseUnsigned(reference, 16);
    } else {
        id = parseUnsigned(reference, 10);
    }
    for (PluggedDevice& device : devices_) {
        // The first device matching wins; a reference names either a number or a serial, never
        // both.
        if ((id && device.record.id == *id) || (serial && device.record.serial == *serial)) {
            if (device.dfuChip && !dfuChipWanted) {
                throw LabError(fmt::format("device {} is an ST bootloader (DFU product {}): \"fsim-lab dfu\" "
                                           "drives it",
                                           device.record.id, device.record.dfuProduct));
            }
            return device;
        }
    }
    // Nothing could be parsed, so the text is not a reference at all rather than one for an absent
    // device.
    if (!id && !serial) {
        throw LabError(fmt::format("\"{}\" names no device: give its number or its serial number", reference));
    }
    throw LabError(fmt::format("no device {} is plugged (\"fsim-lab devices\" lists them)", reference));
}

std::string LabSession::deviceNumbersUsedUp() const {
    return fmt::format("the state in {} has given out every device number (up to {}); use a new state folder",
                       folder_.string(), state_.nextDeviceId);
}

unsigned LabSession::nextDeviceNumber() const {
    // The largest value is never given out; reaching it means the state's numbers are used up.
    if (state_.nextDeviceId == std::numeric_limits<unsigned>::max()) throw LabError(deviceNumbersUsedUp());
    return state_.nextDeviceId;
}

PluggedDevice& LabSession::plugDfuChip(const std::string& name, unsigned controller) {
    const devices::DfuSeProduct* product = devices::FindDfuSeProduct(name);
    if (product == nullptr) throw LabError(fmt::format("\"{}\" is no DFU product the lab knows", name));
    // Placed first: an automatic hub may take a number, and the record then gets the one after it.
    const Placement placement = placeDevice(controller);
    DeviceRecord record;
    record.id = nextDeviceNumber();
    record.productCode = peldfu::kBootloaderProductCode;
    record.productId = devices::DfuSeBootloaderDevice::kProductId;
    record.placement = placement;
    record.dfuProduct = name;
    record.kind = DeviceKind::Dfu;
    // The chip is built from its product here rather than through makePlugged.
    devices_.push_back(PluggedDevice{record, nullptr, nullptr, nullptr, devices::MakeProductChip(*product), nullptr});
    plugNewest();
    return devices_.back();
}

PluggedDevice& LabSession::findBulk(std::string_view reference, std::string_view command) {
    PluggedDevice& device = find(reference);
    requireBulkDevice(device, command);
    return device;
}

void requireBulkDevice(const PluggedDevice& device, std::string_view command) {
    // Composite controllers and HID controllers get different messages; DFU chips fall to the
    // second check too.
    if (device.record.kind == DeviceKind::Fsim) {
        throw LabError(fmt::format("device {} is a composite flight controller: \"{}\" works on the bulk driver's "
                                   "devices (\"fsim-lab bus\" talks to the bus driver)",
                                   device.record.id, command));
    }
    if (device.record.kind != DeviceKind::Bulk) {
        throw LabError(fmt::format("device {} is a HID controller: \"{}\" works on the bulk driver's devices "
                                   "(\"fsim-lab hid\" talks to HID controllers)",
                                   device.record.id, command));
    }
}

PluggedDevice& LabSession::plug(const ProductChoice& product, std::optional<ULONG> serial, unsigned controller) {
    const auto checkSerial = [&](ULONG wanted) {
        for (const PluggedDevice& device : devices_) {
            if (device.record.serial == wanted) {
                throw LabError(fmt::format("device {} has serial number 0x{:08X} already", device.record.id, wanted));
            }
        }
    };
    // Before a hub may be added for the device.
    if (serial) checkSerial(*serial);
    const Placement placement = placeDevice(controller);
    DeviceRecord record = newDeviceRecord(product, nextDeviceNumber(), placement, serial);
    // A serial the record chose itself is checked once the record is made.
    if (!serial) checkSerial(record.serial);
    devices_.push_back(makePlugged(record));
    plugNewest();
    return devices_.back();
}

// The device must already be last in devices_; on failure it is popped and the failure passed on
// unchanged.
void LabSession::plugNewest() {
    try {
        plugModel(devices_.back());
    } catch (...) {
        // Refused by the bus: nothing of it stays.
        devices_.pop_back();
        throw;
    }
    // A device number is spent only when the bus took the device.
    ++state_.nextDeviceId;
    machine_->settle();
}

void LabSession::replug(PluggedDevice& device) {
    // Kept before unplugging, to look for the old node afterwards.
    const std::string instance = device.port->instanceId();
    machine_->usb().unplug(device.port);
    machine_->settle();
    // The node goes once the last handle on its stack is closed; plugged
    // again before that, the device would arrive beside its old node with
    // the same instance ID. Refused (LabError), the device left unplugged.
    if (machine_->pnp().node(instance)) {
        throw LabError(fmt::format("device {} cannot be plugged again: its node {} stays after its removal (a handle "
                                   "on its stack is still open)",
                                   device.record.id, instance));
    }
    // Plugged on the same hub port its record names.
    plugModel(device);
    machine_->settle();
}

void LabSession::adoptRebootedChips() {
    for (PluggedDevice& device : devices_) {
        // Only HID controllers can have rebooted into a bootloader here.
        if (!device.hid) continue;
        std::shared_ptr<usb::UsbDevice> now = hubFor(device.record.placement).deviceAt(device.record.placement.port);
        // An empty port, or the same device still there, means no reboot happened.
        if (now == nullptr || now == device.port) continue;
        auto chip = std::dynamic_pointer_cast<devices::DfuSeBootloaderDevice>(now->model());
        if (chip == nullptr) continue;
        DeviceRecord& record = device.record;
        const devices::DfuSeProduct* product =
            devices::FindDfuSeProductForApplication(record.productId, record.revision);
        record.dfuApplication =
            SavedDfuApplication{device.hid->deviceDescriptor().idVendor, record.productId, record.revision};
        record.dfuProduct = product != nullptr ? product->name : kBareDfuProductName;
        record.kind = DeviceKind::Dfu;
        record.productCode = peldfu::kBootloaderProductCode;
        record.productId = devices::DfuSeBootloaderDevice::kProductId;
        record.revision = 0;
        record.hid.reset();
        device.hid.reset();
        device.dfuChip = std::move(chip);
        device.port = std::move(now);
    }
}

void LabSession::unplug(unsigned id) {
    // Hubs and devices draw their numbers from one counter, so an id names at most one of them.
    auto hub = std::find_if(hubs_.begin(), hubs_.end(), [&](const PluggedHub& h) { return h.record.id == id; });
    if (hub != hubs_.end()) {
        const Placement& at = hub->record.placement;
        const std::vector<USHORT> ports = at.ports();
        const auto below = [&](const Placement& placement) {
            return placement.controller == at.controller && placement.hubPath == ports;
        };
        // Something is below the hub when its hubPath equals the hub's own port path on the same
        // controller.
        if (std::any_of(devices_.begin(), devices_.end(), [&](const PluggedDevice& d) { return below(d.record.placement); }) ||
            std::any_of(hubs_.begin(), hubs_.end(), [&](const PluggedHub& h) { return below(h.record.placement); })) {
            throw LabError(fmt::format("hub {} still has devices plugged into it; unplug them first", id));
        }
        hubFor(at).removeHub(at.port);
        // hubs_ and hubIndex_ are updated together so hubFor and freePorts agree.
        hubIndex_.erase({at.controller, ports});
        hubs_.erase(hub);
        return;
    }
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const PluggedDevice& d) { return d.record.id == id; });
    if (it == devices_.end()) throw LabError(fmt::format("no device {} is plugged", id));
    // The device is unplugged and settled before its models are dropped from devices_.
    machine_->usb().unplug(it->port);
    machine_->settle();
    devices_.erase(it);
}

// Every entry in this run's log, tagged with the run number and the command.
std::vector<SavedEvent> LabSession::runEvents() {
    std::vector<SavedEvent> events;
    for (const km::EventLogEntry& entry : machine_->kernel().eventLog().entries()) {
        events.push_back(SavedEvent{run(), command_, std::int64_t(entry.time.count()), entry.source, entry.messageId,
                                    entry.text});
    }
    return events;
}

std::vector<SavedEvent> LabSession::events() {
    std::vector<SavedEvent> events = state_.events;
    std::vector<SavedEvent> current = runEvents();
    // Entries an earlier save of this run took are in the state already.
    for (std::size_t i = runEventsSaved_; i < current.size(); ++i) events.push_back(std::move(current[i]));
    return events;
}

void LabSession::save() {
    // A machine that failed may have left anything half done: its state is
    // not kept. The failure goes to the caller, taken, so the machine does
    // not report it a second time when it shuts down.
    if (machine_->scheduler().failed()) {
        if (auto failure = machine_->takeFailure()) throw sim::MachineFailure(*failure);
        throw LabError("the machine failed; its state is not saved");
    }
    if (userMode_) {
        userMode_->recordRunning();
        recordInstalledPackages(userMode_->system());
    }
    // Done before the records are copied, so a rebooted controller is saved as its chip.
    adoptRebootedChips();
    LabState next = state_;
    next.runs = run_;
    next.registryJson = machine_->kernel().registry().toJson();
    next.devices.clear();
    next.hubs.clear();
    for (const PluggedHub& hub : hubs_) next.hubs.push_back(hub.record);
    for (const PluggedDevice& device : devices_) {
        DeviceRecord record = device.record;
        // Each kind saves what it can change; a composite controller's record is saved as it
        // stands.
        if (device.hid) {
            record.hid = savedHidState(*device.hid);
        } else if (device.dfuChip) {
            record.memory = dfuChipChanges(record, *device.dfuChip);
        } else if (device.model) {
            record.memory = memoryChanges(record, *device.model);
            record.sectors = sectorChanges(*device.model);
            record.moduleFlash = moduleFlashChanges(record, *device.model);
        }
        next.devices.push_back(std::move(record));
    }
    next.events = events();
    // Only the newest kMaxSavedEvents entries are kept; the oldest are dropped first.
    if (next.events.size() > kMaxSavedEvents) {
        next.events.erase(next.events.begin(), next.events.end() - std::ptrdiff_t(kMaxSavedEvents));
    }
    // Counted before writing, while runEventsSaved_ moves only after the write succeeded, so a
    // failed write leaves these entries for the next save.
    const std::size_t runEventsNow = machine_->kernel().eventLog().entries().size();
    writeState(folder_, next);
    state_ = std::move(next);
    runEventsSaved_ = runEventsNow;
    // After the state is written, so a capture failure cannot keep the state from being saved.
    finishCapture();
}

void LabSession::finishCapture() {
    if (captureFile_.empty()) return;
    // The machine's state is kept either way; a capture that did not reach
    // its file fails the command. The file stays open: a command may go on
    // after saving.
    const std::string failure = machine_->usb().capture().failure();
    if (!failure.empty()) {
        throw LabError(fmt::format("the capture file {} could not be written: {}", captureFile_.string(), failure));
    }
}

}  // namespace lab
