/*
 * Keeps the tree of host controllers, hubs and plugged devices for one emulated bus, with slots,
 * addresses and the device list all guarded by the bus's single mutex. Each controller owns its
 * root hub, and each hub owns the hubs on its slots. A device object is shared between its slot
 * and the bus's list of every device. Plugging takes an address from the hub's controller and
 * derives IDs and topology from the port path and the descriptors, then fills the slot under the
 * lock; outside the lock it attaches the model and hands a description to Plug and Play. Leaving a
 * port frees its slot and address, and replacing re-enumerates on the same port, waiting for the
 * old node when the instance ID repeats.
 */
#include "platform/usb/usb_bus.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/pnp/pnp_manager.h"
#include "platform/usb/composite_identity.h"
#include "platform/usb/device_identity.h"

namespace usb {

// ---- Hubs and controllers -------------------------------------------------------

Hub::Hub(Bus& bus, HostController& controller, Hub* parent, USHORT portOnParent, USHORT ports, int tier,
         ULONG number)
    : bus_(&bus),
      controller_(&controller),
      parent_(parent),
      portOnParent_(portOnParent),
      ports_(ports),
      tier_(tier),
      number_(number),
      slots_(ports) {}

// Ports are numbered from 1, so port 1 is slots_[0]. Callers hold the bus's mutex, since slots_ is
// under it.
Hub::Slot& Hub::slot(USHORT port) {
    if (port < 1 || port > ports_) throw std::invalid_argument(fmt::format("hub {} has no port {}", number_, port));
    return slots_[port - 1];
}

// Reuses the checked lookup; the const_cast only shares the code and changes no slot.
const Hub::Slot& Hub::slot(USHORT port) const { return const_cast<Hub*>(this)->slot(port); }

// Walks up to the root, putting each hub's port on its parent in front, so the root-hub port comes
// first. Example: a device on port 2 of a hub plugged into root port 3 gives {3, 2}, while a
// device on the root hub itself gives just {port}.
std::vector<USHORT> Hub::pathTo(USHORT port) const {
    std::vector<USHORT> path{port};
    for (const Hub* hub = this; hub->parent_ != nullptr; hub = hub->parent_) path.insert(path.begin(), hub->portOnParent_);
    return path;
}

Hub& Hub::addHub(USHORT port, USHORT ports) {
    std::lock_guard lk(bus_->mutex_);
    // A root hub is tier 0 and each added hub takes its parent's tier plus one, so added hubs
    // reach tiers 1 to 5 and a sixth one in a row is refused.
    if (tier_ >= kMaxExternalTiers) throw std::invalid_argument("no more than five hubs in a row");
    if (ports == 0) throw std::invalid_argument("a hub has at least one port");
    Slot& target = slot(port);
    if (target.hub || target.device) throw std::invalid_argument(fmt::format("port {} of hub {} is taken", port, number_));
    // A hub is a device of its controller's bus: it needs an address of its
    // own before its ports exist.
    const USHORT address = controller_->takeAddress();
    // The flag is set before the throw so that enumerationFailed(port) reports the failure, and it
    // is cleared when an add succeeds.
    target.enumerationFailed = address == 0;
    if (address == 0) throw EnumerationFailed(Bus::noAddressMessage(*this, port));
    // Hub numbers come from the bus-wide counter that root hubs also use, so every hub of the
    // machine gets its own number.
    target.hub.reset(new Hub(*bus_, *controller_, this, port, ports, tier_ + 1, bus_->nextHubNumber_++));
    target.hub->address_ = address;
    return *target.hub;
}

void Hub::removeHub(USHORT port) {
    std::lock_guard lk(bus_->mutex_);
    Slot& target = slot(port);
    if (!target.hub) throw std::invalid_argument(fmt::format("no hub is on port {} of hub {}", port, number_));
    // Only an empty hub may be removed: any hub or device still in one of its slots refuses the
    // removal.
    for (const Slot& below : target.hub->slots_) {
        if (below.hub || below.device) {
            throw std::invalid_argument(fmt::format("hub {} still has devices plugged into it", target.hub->number_));
        }
    }
    controller_->releaseAddress(target.hub->address_);
    // The hub is moved into removedHubs_ instead of being destroyed, so devices that sat below it
    // keep a valid pointer. The move also leaves this slot's unique_ptr empty, which frees the
    // port.
    bus_->removedHubs_.push_back(std::move(target.hub));
}

Hub* Hub::hubAt(USHORT port) const {
    std::lock_guard lk(bus_->mutex_);
    return slot(port).hub.get();
}

// The shared pointer is copied under the lock, so the caller's device stays alive even if an
// unplug empties the slot right after.
std::shared_ptr<UsbDevice> Hub::deviceAt(USHORT port) const {
    std::lock_guard lk(bus_->mutex_);
    return slot(port).device;
}

bool Hub::enumerationFailed(USHORT port) const {
    std::lock_guard lk(bus_->mutex_);
    return slot(port).enumerationFailed;
}

HostController::HostController(Bus& bus, ULONG pciBus, ULONG pciDevice, ULONG pciFunction, ULONG index,
                               USHORT rootPorts, ULONG hubNumber)
    : bus_(&bus), pciBus_(pciBus), pciDevice_(pciDevice), pciFunction_(pciFunction), index_(index) {
    // The root hub has no parent, port 0 and tier 0, and it takes no address from the controller.
    rootHub_.reset(new Hub(bus, *this, nullptr, 0, rootPorts, 0, hubNumber));
}

std::size_t HostController::addressesInUse() const {
    std::lock_guard lk(bus_->mutex_);
    return inUse_.count();
}

// A linear scan from 1 hands out the lowest free address, so a released address is reused before
// higher ones. Example: with 1, 2 and 3 taken and 2 released, the next call returns 2. Bit 0 is
// never set, which lets 0 mean failure.
USHORT HostController::takeAddress() {
    for (USHORT address = 1; address <= kMaxAddress; ++address) {
        if (!inUse_.test(address)) {
            inUse_.set(address);
            return address;
        }
    }
    return 0;
}

void HostController::releaseAddress(USHORT address) {
    // Address 0, the no-address value, is ignored.
    if (address != 0) inUse_.reset(address);
}

// ---- The bus ----------------------------------------------------------------

Bus::Bus(sim::Scheduler& scheduler, pnp::Manager& pnp) : scheduler_(scheduler), pnp_(pnp), completions_(scheduler) {}

Bus::~Bus() = default;

// The controller's index is its position in controllers_, starting at 0. Callers hold mutex_.
HostController& Bus::addControllerLocked(ULONG pciBus, ULONG pciDevice, ULONG pciFunction, USHORT rootPorts) {
    if (rootPorts == 0) throw std::invalid_argument("a root hub has at least one port");
    controllers_.emplace_back(new HostController(*this, pciBus, pciDevice, pciFunction, ULONG(controllers_.size()),
                                                 rootPorts, nextHubNumber_++));
    return *controllers_.back();
}

HostController& Bus::addHostController(ULONG pciBus, ULONG pciDevice, ULONG pciFunction, USHORT rootPorts) {
    std::lock_guard lk(mutex_);
    return addControllerLocked(pciBus, pciDevice, pciFunction, rootPorts);
}

HostController& Bus::defaultController() {
    std::lock_guard lk(mutex_);
    // The default controller is made on first use under the same lock, so two first callers cannot
    // both add one.
    if (controllers_.empty()) return addControllerLocked(0, 20, 0, kDefaultRootPorts);
    return *controllers_.front();
}

bool Bus::shuttingDown() const {
    std::lock_guard lk(mutex_);
    return shuttingDown_;
}

std::shared_ptr<UsbDevice> Bus::plug(std::shared_ptr<DeviceModel> model, Hub& hub, USHORT port, PlugOptions options) {
    if (!model) throw std::invalid_argument("no device model");
    std::unique_lock lk(mutex_);
    Hub::Slot& target = hub.slot(port);
    if (target.hub || target.device) {
        throw std::invalid_argument(fmt::format("port {} of hub {} is taken", port, hub.number()));
    }
    auto device = makeDevice(std::move(model), hub, port, options);
    // A null device means there was no address: makeDevice already marked the slot as failed and
    // left it empty.
    if (!device) throw EnumerationFailed(noAddressMessage(hub, port));
    // The lock is dropped so that the model's attached() and the Plug and Play call run without
    // the bus's mutex held.
    lk.unlock();
    attachAndPlug(device);
    return device;
}

std::string Bus::noAddressMessage(const Hub& hub, USHORT port) {
    // Controllers appear in the message as index + 1, matching the bus numbers the capture uses.
    return fmt::format("the device on port {} of hub {} failed enumeration: host controller {} has no free address "
                       "(all {} are taken, hubs included)",
                       port, hub.number(), hub.controller().index() + 1, HostController::kMaxAddress);
}

std::shared_ptr<UsbDevice> Bus::makeDevice(std::shared_ptr<DeviceModel> model, Hub& hub, USHORT port,
                                           const PlugOptions& options) {
    HostController& controller = hub.controller();
    const USHORT address = controller.takeAddress();
    // The flag is written on every attempt, so it always describes the latest plug into this port.
    hub.slot(port).enumerationFailed = address == 0;
    if (address == 0) return nullptr;
    USB_TOPOLOGY_ADDRESS topology{};
    topology.PciBusNumber = controller.pciBus();
    topology.PciDeviceNumber = controller.pciDevice();
    topology.PciFunctionNumber = controller.pciFunction();
    // Element 0 of the path is the root-hub port; each later element is the port on the next hub
    // down and fills HubPortNumber from index 0.
    std::vector<USHORT> path = hub.pathTo(port);
    topology.RootHubPortNumber = path.front();
    for (std::size_t i = 1; i < path.size(); ++i) topology.HubPortNumber[i - 1] = path[i];

    const USB_DEVICE_DESCRIPTOR descriptor = model->deviceDescriptor();
    const std::vector<UCHAR> configuration = model->configurationDescriptor();
    DeviceIdentity identity = identify(descriptor, configuration, topology, hub.tier(), hub.number(), port);
    // For a composite device, the whole-device identity is replaced by the identity of that
    // interface's function.
    if (options.compositeInterface) {
        identity = interfaceIdentity(identity, descriptor, configuration, *options.compositeInterface);
    }
    pnp::DeviceDescription description;
    // The options override the derived instance ID and hardware IDs only when they are set.
    // Compatible IDs, location and address always come from the identity.
    description.instanceId = options.instanceId.value_or(identity.instanceId);
    description.hardwareIds = options.hardwareIds.value_or(identity.hardwareIds);
    description.compatibleIds = identity.compatibleIds;
    description.description = options.description;
    description.location = identity.location;
    description.address = identity.address;
    description.busNumber = controller.index();

    auto device = std::make_shared<UsbDevice>(*this, hub, port, address, std::move(model), topology,
                                              std::move(description));
    device->setUsbdiInterfaceOffered(options.usbdiInterface);
    // From here on the slot holds the device. devices_ keeps it for the bus's lifetime, so IRPs in
    // flight never point at a freed port.
    hub.slot(port).device = device;
    devices_.push_back(device);
    return device;
}

void Bus::attachAndPlug(const std::shared_ptr<UsbDevice>& device) {
    {
        std::lock_guard lk(device->mutex_);
        // attached_ is set before the model's attached() call, so a later goAway knows it must
        // call detached().
        device->attached_ = true;
    }
    device->model()->attached(*device);
    pnp::DeviceDescription description = device->description();
    // Only the copy handed to Plug and Play carries the device as its behaviour; the stored
    // description keeps none, as set in the UsbDevice constructor.
    description.behaviour = device;
    device->setOperation(pnp_.plug(std::move(description)));
}

void Bus::unplug(const std::shared_ptr<UsbDevice>& device) {
    // connected_ is cleared first so that transfers started from now on fail with device gone.
    // goAway(true) then ends the pending ones and asks Plug and Play to unplug.
    if (!device) return;
    {
        std::lock_guard lk(device->mutex_);
        device->connected_ = false;
    }
    device->goAway(true);
}

void Bus::releaseAddressLocked(UsbDevice& device) {
    // replace releases the old address itself, and goAway later reaches portVacated. Without this
    // flag, that second release could free the address the replacement just took, which is often
    // the same number.
    if (!device.holdsAddress_) return;
    device.holdsAddress_ = false;
    device.hub().controller().releaseAddress(device.address());
}

void Bus::portVacated(UsbDevice& device) {
    std::lock_guard lk(mutex_);
    Hub::Slot& slot = device.hub().slot(device.port());
    // The slot is emptied only if it still holds this device; after a replace it already holds the
    // replacement, which must stay.
    if (slot.device.get() == &device) slot.device.reset();
    releaseAddressLocked(device);
}

void Bus::replace(UsbDevice& old, std::shared_ptr<DeviceModel> replacement) {
    // A null replacement re-enumerates the same model.
    std::shared_ptr<DeviceModel> model = replacement ? std::move(replacement) : old.model();
    std::unique_lock lk(mutex_);
    // While shutting down nothing is plugged again; the old device just leaves without telling
    // Plug and Play.
    if (shuttingDown_) {
        lk.unlock();
        old.goAway(false);
        return;
    }
    Hub::Slot& slot = old.hub().slot(old.port());
    if (slot.device.get() == &old) slot.device.reset();
    // The old device has disconnected: its address is free for the one that
    // enumerates now (which takes the lowest free, often the same).
    releaseAddressLocked(old);
    // The port holds the replacement from now on (deviceAt finds it); the
    // old model lets go of the port before the new one is attached, which
    // matters when they are the same model.
    auto device = makeDevice(std::move(model), old.hub(), old.port(),
                             PlugOptions{std::nullopt, std::nullopt, old.description().description, std::nullopt});
    lk.unlock();
    if (!device) {
        // No address for it (only when another device took the last one
        // meanwhile): it fails enumeration, the old node goes.
        old.goAway(true);
        return;
    }
    // goAway(true) returns the Plug and Play removal, or null when the device was already gone or
    // the bus is shutting down.
    pnp::OperationPtr gone = old.goAway(true);
    // With no removal to wait for, or with a different instance ID, the new node cannot clash with
    // the old one, so it is plugged at once.
    if (!gone || device->instanceId() != old.instanceId()) {
        attachAndPlug(device);
        return;
    }
    // The same instance ID is free once the old node is gone (after its last
    // handle closed).
    gone->whenFinished([this, device](NTSTATUS) {
        // The plug is skipped if shutdown began while the old node was being removed.
        if (!shuttingDown()) attachAndPlug(device);
    });
}

void Bus::shutdown() {
    {
        std::lock_guard lk(mutex_);
        // This is set first so that replace and goAway stop sending anything to Plug and Play from
        // here on.
        shuttingDown_ = true;
    }
    completions_.stop();
    capture_.close();
    // The models still attached leave the bus now.
    std::vector<std::shared_ptr<UsbDevice>> devices;
    {
        std::lock_guard lk(mutex_);
        // A copy is taken so that goAway, which locks mutex_ through portVacated, runs without
        // this non-recursive lock held.
        devices = devices_;
    }
    // goAway(false) skips devices that are already gone and tells Plug and Play nothing.
    for (auto& device : devices) device->goAway(false);
}

}  // namespace usb
