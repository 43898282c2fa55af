// The Plug and Play manager of one machine: the device tree, the drivers
// bound to each device, and the sequences that build, start, stop, power and
// remove device stacks. It talks to a stack only with IRPs sent to its top
// (see irp_sender.h), so any WDM driver (and the driver framework on top of
// one) takes part as it would on the platform.
//
// Every sequence runs on the manager's own thread of the machine ("pnp", see
// task_runner.h), one at a time in the order requested; the caller gets an
// Operation that says when the sequence has finished and how (tests wait with
// machine.settle()).
//
// The sequences:
//  - plug: the root bus creates a PDO and reports it; the manager asks its
//    IDs, text, capabilities and bus information, writes its Enum key, binds
//    the best driver (hardware IDs in order before compatible IDs), loads the
//    lower filters, the function driver and the upper filters as needed and
//    calls their AddDevice in that order (none for a device without a binding
//    whose capabilities say RawDeviceOK: it runs raw, its PDO alone), sends
//    IRP_MN_START_DEVICE, and then
//    asks the started device for its own children (BusRelations). A failure
//    leaves the device Failed, its stack removed with IRP_MN_REMOVE_DEVICE.
//  - enumeration (IoInvalidateDeviceRelations, BusRelations): the children
//    reported are compared with the tree; new ones are brought up as above,
//    missing ones removed as below.
//  - unplug (surprise removal), children first: IRP_MN_SURPRISE_REMOVAL at
//    once (the device's interfaces are disabled), IRP_MN_REMOVE_DEVICE once
//    no handle is open on any device of its stack and its children are gone.
//  - disable: vetoed (STATUS_PLUGPLAY_QUERY_VETOED, no IRP sent) while a
//    handle is open on the device or one of its children; otherwise
//    IRP_MN_QUERY_REMOVE_DEVICE to the device and its children
//    (children first); a refusal sends IRP_MN_CANCEL_REMOVE_DEVICE to those
//    asked and keeps the device; otherwise IRP_MN_REMOVE_DEVICE to each. The
//    PDO stays; enable builds and starts the stack again.
//  - rebalance: IRP_MN_QUERY_STOP_DEVICE (refused: IRP_MN_CANCEL_STOP_DEVICE),
//    IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE.
//  - sleep: to every started device, children before parents, IRP_MN_SET_POWER
//    for the system state, then IRP_MN_SET_POWER for the device state its
//    capabilities map that system state to (D3 when they say nothing).
//    Resume: parents before children, the working state, then D0. (The
//    platform has the power policy owner request the device IRP while it
//    handles the system IRP; the manager sends both itself, in that order.)
// A driver is unloaded when no device of it is left and no stack uses it.
//
// Verifier findings: a driver that leaves a device attached to a PDO after
// IRP_MN_REMOVE_DEVICE, an AddDevice that leaves DO_DEVICE_INITIALIZING set
// or a function driver that attaches nothing, a bus driver whose answers are
// not pool blocks or not terminated, two devices with one instance ID.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pnp/device_interfaces.h"
#include "platform/pnp/device_node.h"
#include "platform/pnp/driver_database.h"
#include "platform/pnp/root_bus.h"
#include "platform/pnp/task_runner.h"

namespace km {
class World;
}

namespace pnp {

// A sequence requested from the manager.
class Operation {
public:
    explicit Operation(std::string what) : what_(std::move(what)) {}
    const std::string& what() const { return what_; }
    bool finished() const;
    // STATUS_PENDING until finished.
    NTSTATUS status() const;
    // Runs `then` with the status once the operation has finished (at once,
    // on the calling thread, when it already has; otherwise on the manager's
    // thread as it finishes, with no lock held).
    void whenFinished(std::function<void(NTSTATUS)> then);

private:
    friend class Manager;
    void finish(NTSTATUS status);

    std::string what_;
    mutable std::mutex mutex_;
    std::vector<std::function<void(NTSTATUS)>> continuations_;
    bool finished_ = false;
    NTSTATUS status_ = STATUS_PENDING;
};
using OperationPtr = std::shared_ptr<Operation>;

class Manager {
public:
    static constexpr const char* kRootInstanceId = "HTREE\\ROOT\\0";

    Manager(sim::Scheduler& scheduler, km::World& world);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Loads the root bus and makes the tree's root; the caller takes part in
    // the machine at PASSIVE_LEVEL.
    void start();
    // Removes every device (surprise removal, handles or not), unloads the
    // drivers and the root bus, and waits until the manager's thread has
    // ended. On a failed machine nothing is sent any more: the manager lets
    // go of its references and of what the root bus holds, as far as no
    // other driver's device still sits on it.
    void stop();

    // ---- Driver packages -------------------------------------------------
    // False when the name is already registered with another entry point.
    bool registerService(const std::string& name, PDRIVER_INITIALIZE entry);
    void addBinding(Binding binding);

    // ---- Sequences ---------------------------------------------------------
    // Finishes when the device is started (STATUS_SUCCESS), failed (the
    // failure), without a driver (STATUS_NOT_FOUND), or refused
    // (STATUS_OBJECT_NAME_COLLISION for an instance ID in use,
    // STATUS_INVALID_PARAMETER for a malformed one).
    OperationPtr plug(DeviceDescription description);
    // A device plugged into the root bus; finishes when it is gone (after
    // its last handle closed). STATUS_NO_SUCH_DEVICE for one not plugged.
    OperationPtr unplug(const std::string& instanceId);
    // STATUS_SUCCESS, or the status a driver refused the query with.
    OperationPtr disable(const std::string& instanceId);
    // A disabled or failed device, brought up again like a plug.
    OperationPtr enable(const std::string& instanceId);
    OperationPtr rebalance(const std::string& instanceId);
    // After a driver package was installed: every device whose best binding
    // is now another than the one it runs with (or that has none yet) gets
    // its stack built again with the new one: a started device is asked
    // (query-remove, children first, a refusal keeps it as it is), removed
    // and brought up again; a device without a driver or failed is brought
    // up. Finishes with STATUS_SUCCESS; the devices that refused stay.
    OperationPtr reinstallDrivers();
    OperationPtr sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    OperationPtr resume();
    // IoInvalidateDeviceRelations: BusRelations queues an enumeration of the
    // device's children; other types change nothing here.
    void invalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);

    // ---- The tree ----------------------------------------------------------
    std::optional<NodeInfo> node(const std::string& instanceId) const;
    // Every node, parents before children.
    std::vector<std::string> instanceIds() const;
    DeviceInterfaces& interfaces() { return interfaces_; }
    // Calls `listener` on the manager's thread each time a device node is
    // added to the tree or leaves it (what user mode hears as
    // DBT_DEVNODES_CHANGED). The listener may not block or call back.
    int subscribeNodeChanges(std::function<void()> listener);
    void unsubscribeNodeChanges(int id);

    // ---- For the platform calls (pnp_api.cpp) -----------------------------
    NTSTATUS deviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                            PULONG resultLength) const;
    // The registry path of the device's hardware key or driver key.
    NTSTATUS deviceKeyPath(PDEVICE_OBJECT device, ULONG keyType, std::string& path) const;
    NTSTATUS registerInterface(PDEVICE_OBJECT device, const GUID& classGuid, std::u16string_view referenceString,
                               std::string& link);

private:
    using Task = std::function<void()>;

    void post(Task task);
    OperationPtr queue(std::string what, std::function<NTSTATUS(const OperationPtr&)> body);

    // Sequences; on the manager's thread.
    void loadRoot();
    NTSTATUS doPlug(const DeviceDescription& description);
    NTSTATUS doUnplug(const std::string& instanceId, const OperationPtr& operation);
    NTSTATUS doDisable(const std::string& instanceId);
    NTSTATUS doEnable(const std::string& instanceId);
    NTSTATUS doRebalance(const std::string& instanceId);
    NTSTATUS doReinstallDrivers();
    // Query-remove to the node and its children, then their stacks removed
    // (children destroyed); a refusal is cancelled and returned.
    NTSTATUS removeStarted(DeviceNode* node);
    NTSTATUS doSleep(SYSTEM_POWER_STATE state);
    NTSTATUS doResume();
    NTSTATUS setNodePower(DeviceNode* node, SYSTEM_POWER_STATE systemState, DEVICE_POWER_STATE deviceState);
    void teardown();
    void releaseAfterFailure();

    void enumerate(DeviceNode* node);
    DeviceNode* createNode(DeviceNode* parent, PDEVICE_OBJECT pdo);
    NTSTATUS bringUp(DeviceNode* node);
    NTSTATUS buildStack(DeviceNode* node, const Binding& binding);
    NTSTATUS addDevice(DeviceNode* node, const std::string& service, bool function);
    // The start failed or the stack could not be built: remove it.
    NTSTATUS fail(DeviceNode* node, NTSTATUS status);
    // IRP_MN_REMOVE_DEVICE to the stack, with the checks and driver unloads.
    void removeStack(DeviceNode* node);
    void unloadUnusedDrivers(const std::vector<std::string>& services);
    void beginSurpriseRemoval(DeviceNode* node);
    void tryFinishRemoval(DeviceNode* node);
    void retryPendingRemovals();
    void destroyNode(DeviceNode* node);
    void setState(DeviceNode* node, NodeState state, NTSTATUS problem = STATUS_SUCCESS);
    void notifyNodesChanged();
    // Marks the stacks of `nodes` (not) being removed: opens fail while marked.
    void setRemovePending(const std::vector<DeviceNode*>& nodes, bool pending);
    LONG openHandles(const DeviceNode* node) const;

    DeviceNode* findLocked(const std::string& instanceId) const;
    DeviceNode* findByPdoLocked(PDEVICE_OBJECT pdo) const;
    void postOrder(DeviceNode* node, std::vector<DeviceNode*>& out) const;
    NodeInfo infoLocked(const DeviceNode& node) const;

    sim::Scheduler& scheduler_;
    km::World& world_;
    TaskRunner runner_;
    DriverDatabase database_;
    DeviceInterfaces interfaces_;
    RootBus rootBus_;
    bool started_ = false;
    bool tearingDown_ = false;  // the manager's thread only
    std::optional<SYSTEM_POWER_STATE> sleeping_;

    // Nodes change on the manager's thread under mutex_; other threads read
    // them under it.
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<DeviceNode>> nodes_;  // by upper-case instance ID
    std::map<PDEVICE_OBJECT, DeviceNode*> byPdo_;
    DeviceNode* root_ = nullptr;

    std::mutex listenersMutex_;
    std::map<int, std::function<void()>> nodeListeners_;
    int nextListener_ = 1;
};

// The manager of the calling thread's machine; std::logic_error when there is
// none.
Manager& manager();
Manager* managerOrNull();

}  // namespace pnp
