// The emulated USB bus of one machine (machine.usb()): host controllers, each
// with a root hub, external hubs below them (up to five levels), and the
// devices plugged into their ports. Hubs and host controllers are objects of
// this bus, not Plug and Play nodes: each plugged device becomes a child of
// the machine's root bus directly, with the IDs, location and address the
// USB stack would report, and its port (usb_device.h) answering the USB
// stack's requests on its PDO.
//
// Setting up a topology (controllers, hubs) is done by tests and tools from
// a thread of the machine; a port that does not exist or is taken is a
// mistake of the caller (std::invalid_argument).
//
// Bus addresses: each host controller hands out the lowest free address
// (1 to 127) to every external hub and device it enumerates, never one a
// connected device or hub holds; the address comes back when the device
// leaves its port. With all 127 taken the next device (or hub) fails
// enumeration as on the platform: nothing reaches Plug and Play, the port
// stays empty and says so (Hub::enumerationFailed), and plug/addHub throw
// EnumerationFailed.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/usb/bus_capture.h"
#include "platform/usb/completion_scheduler.h"
#include "platform/usb/device_model.h"
#include "platform/usb/usb_device.h"

namespace pnp {
class Manager;
}

namespace usb {

class Bus;
class HostController;

// A device or hub the controller could not give an address to.
class EnumerationFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a plug may set instead of what the bus derives from the descriptors.
struct PlugOptions {
    std::optional<std::string> instanceId;
    std::optional<std::vector<std::string>> hardwareIds;
    std::string description = "USB device";
    // Set: the device is a composite device and the node is the function of
    // this interface (composite_identity.h).
    std::optional<UCHAR> compositeInterface;
    // Clear: the stack answers no query for the USBDI bus interface (a
    // stack without it, or one that refuses it).
    bool usbdiInterface = true;
};

class Hub {
public:
    static constexpr int kMaxExternalTiers = 5;

    USHORT ports() const { return ports_; }
    // 0 for a root hub, 1 for a hub plugged into it, ...
    int tier() const { return tier_; }
    // Its bus address (0 for a root hub, which takes none).
    USHORT address() const { return address_; }
    // The hub this one is plugged into and the port it takes (null and 0 for
    // a root hub).
    Hub* parent() const { return parent_; }
    USHORT portOnParent() const { return portOnParent_; }
    // The hub's number in the machine (the "Hub_#000h" of locations), from 1.
    ULONG number() const { return number_; }
    HostController& controller() const { return *controller_; }

    // A hub with `ports` ports on `port` of this one. Throws
    // EnumerationFailed when the controller has no free address.
    Hub& addHub(USHORT port, USHORT ports);
    // Takes the hub on `port` off: it must be empty (std::invalid_argument
    // otherwise); its address is free again. The object stays valid (devices
    // that were below it point at it) but is no longer in the tree.
    void removeHub(USHORT port);
    // The hub on `port`, or null.
    Hub* hubAt(USHORT port) const;
    // The device on `port` now (the replacement after a re-enumeration), or null.
    std::shared_ptr<UsbDevice> deviceAt(USHORT port) const;
    // The last device plugged into `port` failed enumeration (no free
    // address); cleared by the next plug into the port.
    bool enumerationFailed(USHORT port) const;

private:
    friend class Bus;
    friend class HostController;
    struct Slot {
        std::unique_ptr<Hub> hub;
        std::shared_ptr<UsbDevice> device;
        bool enumerationFailed = false;
    };
    Hub(Bus& bus, HostController& controller, Hub* parent, USHORT portOnParent, USHORT ports, int tier, ULONG number);
    Slot& slot(USHORT port);
    const Slot& slot(USHORT port) const;
    // The ports from the root hub down to `port` of this hub.
    std::vector<USHORT> pathTo(USHORT port) const;

    Bus* bus_;
    HostController* controller_;
    Hub* parent_;
    USHORT portOnParent_;
    USHORT ports_;
    int tier_;
    ULONG number_;
    USHORT address_ = 0;
    std::vector<Slot> slots_;  // under the bus's mutex
};

class HostController {
public:
    ULONG pciBus() const { return pciBus_; }
    ULONG pciDevice() const { return pciDevice_; }
    ULONG pciFunction() const { return pciFunction_; }
    // 0 for the first controller; the capture's bus number is index + 1.
    ULONG index() const { return index_; }
    Hub& rootHub() { return *rootHub_; }

    // The addresses a controller hands out: 1 to kMaxAddress.
    static constexpr USHORT kMaxAddress = 127;
    // Addresses held now by connected devices and hubs.
    std::size_t addressesInUse() const;

private:
    friend class Bus;
    friend class Hub;
    HostController(Bus& bus, ULONG pciBus, ULONG pciDevice, ULONG pciFunction, ULONG index, USHORT rootPorts,
                   ULONG hubNumber);
    // The lowest free address, taken; 0 when all are. Under the bus's mutex.
    USHORT takeAddress();
    void releaseAddress(USHORT address);

    Bus* bus_;
    ULONG pciBus_, pciDevice_, pciFunction_, index_;
    std::unique_ptr<Hub> rootHub_;
    std::bitset<kMaxAddress + 1> inUse_;  // under the bus's mutex; bit 0 unused
};

class Bus {
public:
    // The controller made on first use when none was added: PCI 0:20.0 with
    // this many root ports.
    static constexpr USHORT kDefaultRootPorts = 8;

    Bus(sim::Scheduler& scheduler, pnp::Manager& pnp);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    HostController& addHostController(ULONG pciBus, ULONG pciDevice, ULONG pciFunction, USHORT rootPorts);
    // The first controller (the default one when none was added).
    HostController& defaultController();
    Hub& rootHub() { return defaultController().rootHub(); }

    // Plugs `model` into `port` of `hub`: the device becomes a Plug and Play
    // node (device->operation() says when it is started). Throws
    // EnumerationFailed when the hub's controller has no free address (the
    // model is not attached, the port stays free).
    std::shared_ptr<UsbDevice> plug(std::shared_ptr<DeviceModel> model, Hub& hub, USHORT port,
                                    PlugOptions options = {});
    std::shared_ptr<UsbDevice> plug(std::shared_ptr<DeviceModel> model, USHORT port = 1, PlugOptions options = {}) {
        return plug(std::move(model), rootHub(), port, std::move(options));
    }
    // Pulls the device out: its transfers fail, Plug and Play sees it gone.
    void unplug(const std::shared_ptr<UsbDevice>& device);

    CompletionScheduler& completions() { return completions_; }
    BusCapture& capture() { return capture_; }
    sim::Scheduler& scheduler() { return scheduler_; }

    // After the Plug and Play manager has removed every device: stops the
    // completion threads. Nothing is sent to Plug and Play any more.
    void shutdown();
    bool shuttingDown() const;

private:
    friend class Hub;
    friend class HostController;
    friend class UsbDevice;

    // The device on a port left (unplugged or re-enumerating): frees the slot
    // unless a replacement took it already.
    void portVacated(UsbDevice& device);
    // Plugs the replacement on the port `old` leaves (on the completion thread).
    void replace(UsbDevice& old, std::shared_ptr<DeviceModel> replacement);
    // A device on `port` (the slot taken), not yet attached nor plugged.
    // Under mutex_.
    std::shared_ptr<UsbDevice> makeDevice(std::shared_ptr<DeviceModel> model, Hub& hub, USHORT port,
                                          const PlugOptions& options);
    // The model attached to the port, the node plugged into Plug and Play.
    void attachAndPlug(const std::shared_ptr<UsbDevice>& device);
    HostController& addControllerLocked(ULONG pciBus, ULONG pciDevice, ULONG pciFunction, USHORT rootPorts);
    // The device's address back to its controller, once. Under mutex_.
    void releaseAddressLocked(UsbDevice& device);
    static std::string noAddressMessage(const Hub& hub, USHORT port);
    pnp::Manager& pnp() { return pnp_; }

    sim::Scheduler& scheduler_;
    pnp::Manager& pnp_;
    CompletionScheduler completions_;
    BusCapture capture_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<HostController>> controllers_;
    ULONG nextHubNumber_ = 1;
    // Hubs taken off the tree: devices that were below them keep pointing
    // at them.
    std::vector<std::unique_ptr<Hub>> removedHubs_;
    // Every device ever plugged: IRPs in flight point at their port, so a
    // port lives as long as the bus.
    std::vector<std::shared_ptr<UsbDevice>> devices_;
    bool shuttingDown_ = false;
};

}  // namespace usb
