// The machine's root bus: a small WDM bus driver ("SimRootBus") that the PnP
// manager loads at start. Its root device is the PDO of the tree's root node
// ("HTREE\ROOT\0"); every device plugged into the machine directly becomes a
// child PDO of it (automatic name), reported through
// IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations) like any bus driver's
// children, and answers the PnP IRPs a bus driver answers for its PDOs:
// start, stop, query IDs, text, capabilities and bus information, target
// relations, surprise removal and removal. A PDO that was reported missing is
// deleted once its removal is over and nothing is attached to it any more
// (the PnP manager calls reap() after each IRP_MN_REMOVE_DEVICE): the
// kernel's IoDeleteDevice refuses a device with another still attached, and
// the drivers above detach only after the removal has come back up to them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pnp/pnp_types.h"

namespace pnp {

// What a bus built on the root bus adds to a child PDO of its own: the
// emulated USB bus makes each plugged device a root-bus child whose
// behaviour is its port. The root bus keeps answering the standard Plug and
// Play IRPs itself and tells the behaviour what happened to its PDO.
// Calls come on the thread that sent the IRP, with no lock of the root bus
// held.
class ChildBehaviour {
public:
    virtual ~ChildBehaviour() = default;

    // The PDO exists (it is deleted some time after removed() said gone).
    virtual void created(PDEVICE_OBJECT pdo) { (void)pdo; }
    // IRP_MJ_INTERNAL_DEVICE_CONTROL: completes the IRP or pends it, and
    // returns what the dispatch routine returns.
    virtual NTSTATUS internalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp);
    // IRP_MN_QUERY_INTERFACE: sets the IRP's status when it hands out the
    // interface asked for; the root bus completes the IRP with whatever
    // status it then holds.
    virtual void queryInterface(PDEVICE_OBJECT pdo, PIRP irp) { (void)pdo, (void)irp; }
    virtual void started(PDEVICE_OBJECT pdo) { (void)pdo; }
    virtual void surpriseRemoved(PDEVICE_OBJECT pdo) { (void)pdo; }
    // IRP_MN_REMOVE_DEVICE; `gone`: the bus had reported the device missing,
    // so its PDO goes too (otherwise it was disabled and may start again).
    virtual void removed(PDEVICE_OBJECT pdo, bool gone) { (void)pdo, (void)gone; }
};

// A device as the root bus reports it.
struct DeviceDescription {
    // The instance ID the system reports: "<device ID>\<instance part>",
    // e.g. "USB\VID_3A9C&PID_B363\5&1A2B3C&0&1".
    std::string instanceId;
    // Most specific first: "USB\VID_3A9C&PID_B363&REV_0100", "USB\VID_3A9C&PID_B363".
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;                 // "Port_#0001.Hub_#0001"; empty: none
    ULONG address = 0xFFFFFFFF;           // the capability's Address; 0xFFFFFFFF: none
    ULONG busNumber = 0;
    // The PDO's bus-specific side; none: standard IRPs only.
    std::shared_ptr<ChildBehaviour> behaviour;
};

class RootBus {
public:
    static constexpr const char* kService = "SimRootBus";

    RootBus() = default;
    RootBus(const RootBus&) = delete;
    RootBus& operator=(const RootBus&) = delete;

    // Loads the driver and creates the root device (PASSIVE_LEVEL).
    NTSTATUS load();
    // Deletes what is left and unloads the driver; a PDO another driver's
    // device still sits on (a machine that failed) is left, and the driver
    // with it.
    void unload();
    PDEVICE_OBJECT rootDevice() const { return root_; }

    // A new child, present from now on (reported at the next enumeration).
    // STATUS_INVALID_PARAMETER for an instance ID without a device ID part.
    NTSTATUS addChild(const DeviceDescription& description, PDEVICE_OBJECT* pdo);
    // The child is no longer there: the next enumeration leaves it out.
    void markGone(PDEVICE_OBJECT pdo);
    void markAllGone();
    // Deletes the PDOs removed after being reported missing.
    void reap();

private:
    struct Child {
        DeviceDescription description;
        std::string deviceId;
        std::string instancePart;
        bool present = true;
        bool reportedMissing = false;
        bool removed = false;  // IRP_MN_REMOVE_DEVICE after being reported missing
    };
    struct Extension {
        RootBus* bus;
        bool isRoot;
    };

    static NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS dispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    std::shared_ptr<ChildBehaviour> behaviourOf(PDEVICE_OBJECT pdo);
    NTSTATUS rootPnp(PIRP irp);
    NTSTATUS childPnp(PDEVICE_OBJECT pdo, PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT root_ = nullptr;
    std::mutex mutex_;
    std::map<PDEVICE_OBJECT, Child> children_;
};

}  // namespace pnp
