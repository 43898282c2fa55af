/*
 * Runs the Plug and Play manager of one simulated machine: a tree of DeviceNodes, found by
 * upper-cased instance ID in nodes_ and by PDO in byPdo_, both guarded by mutex_. Each request
 * (plug, unplug, disable, enable, rebalance, reinstall, sleep, resume, relation invalidation) is
 * posted as a task to runner_ and reports through an Operation that finishes with the task's
 * status, or, for an unplug, only when the node is destroyed. enumerate asks a started node's PDO
 * for BusRelations, creates nodes for new PDOs, brings them up (match a binding, call AddDevice
 * for each service, send IRP_MN_START_DEVICE) and surprise-removes children no longer reported.
 * start() must come before requests; the constructor registers the manager per world so the
 * platform calls reach it through manager().
 */
#include "platform/pnp/pnp_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/core/unicode.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/pnp/irp_sender.h"
#include "platform/pnp/node_registry.h"

namespace pnp {
namespace {

// The manager of each machine, found through the calling thread's world.
std::mutex gManagersMutex;
// Keyed by the world's address; the constructor adds the entry and the destructor erases it, so a
// lookup never returns a destroyed manager once its destructor has run.
std::map<const km::World*, Manager*> gManagers;

// Every key of nodes_ passes through here, so instance IDs match regardless of case; the round
// trip through UTF-16 upper-cases more than ASCII letters.
std::string upper(const std::string& text) { return core::toUtf8(core::toUpper(core::toUtf16(text))); }

// For verifier messages: the device's name, or its address when it has none.
std::string describe(PDEVICE_OBJECT device) {
    return device->name.empty() ? fmt::format("{}", static_cast<const void*>(device)) : core::toUtf8(device->name);
}

// The service key name of the driver that owns the device, for the message about a device left
// attached after removal.
std::string serviceOf(PDEVICE_OBJECT device) {
    return core::toUtf8(core::view(device->DriverObject->extension.ServiceKeyName));
}

// addDevice compares the top of the stack before and after an AddDevice routine to tell whether
// the driver attached a device.
PDEVICE_OBJECT topOf(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

// The part a device not unique on its own puts before its instance ID: the
// depth of its parent and a hash of the parent's instance ID, so the full
// instance ID is unique in the machine.
std::string parentPrefix(const DeviceNode& parent) {
    // A multiply-and-xor hash over the upper-cased parent ID, so parents whose IDs differ only in
    // case give the same prefix; the result is hex with no padding, and the depth is the parent's
    // plus one, e.g. a parent at depth 2 gives "3&<hash>&0".
    std::uint32_t hash = 2166136261u;
    for (char c : upper(parent.instanceId)) {
        hash ^= std::uint8_t(c);
        hash *= 16777619u;
    }
    return fmt::format("{:X}&{:X}&0", parent.depth + 1, hash);
}

// A property answer: the bytes and their registry type.
std::vector<UCHAR> stringBytes(const std::u16string& units) {
    // One extra zero-filled WCHAR holds the terminating NUL: "Pad" (3 units) becomes 8 bytes, the
    // last two zero.
    std::vector<UCHAR> bytes((units.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(bytes.data(), units.data(), units.size() * sizeof(WCHAR));
    return bytes;
}

// The terminators come from core::buildMultiSz; the buffer copies its whole result, terminators
// included.
std::vector<UCHAR> multiSzBytes(const std::vector<std::string>& strings) {
    std::vector<std::u16string> units;
    for (const auto& s : strings) units.push_back(core::toUtf16(s));
    std::u16string multi = core::buildMultiSz(units);
    std::vector<UCHAR> bytes(multi.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), multi.data(), bytes.size());
    return bytes;
}

// sizeof(ULONG) bytes in the machine's byte order, the form the ULONG properties are answered in.
std::vector<UCHAR> ulongBytes(ULONG value) {
    std::vector<UCHAR> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

// Names for messages and listings; a value outside the enum gives "?".
const char* toString(NodeState state) {
    switch (state) {
        case NodeState::NoDriver: return "no driver";
        case NodeState::Started: return "started";
        case NodeState::Stopped: return "stopped";
        case NodeState::Failed: return "failed";
        case NodeState::Disabled: return "disabled";
        case NodeState::SurpriseRemoved: return "surprise removed";
    }
    return "?";
}

// Read under mutex_ because finish may run on another thread.
bool Operation::finished() const {
    std::lock_guard lk(mutex_);
    return finished_;
}

NTSTATUS Operation::status() const {
    std::lock_guard lk(mutex_);
    return status_;
}

// Only the first call counts: a later call returns at once and keeps the first status. The
// continuations are swapped out under the lock and run after it is released, on the finishing
// thread, so one of them may call status, finished or whenFinished on the same Operation without
// blocking on mutex_.
void Operation::finish(NTSTATUS status) {
    std::vector<std::function<void(NTSTATUS)>> continuations;
    {
        std::lock_guard lk(mutex_);
        if (finished_) return;
        finished_ = true;
        status_ = status;
        continuations.swap(continuations_);
    }
    for (auto& then : continuations) then(status);
}

// Before the finish the continuation is stored and later runs on the thread that finishes; after
// it, the continuation runs at once on the caller's thread with the stored status.
void Operation::whenFinished(std::function<void(NTSTATUS)> then) {
    NTSTATUS status;
    {
        std::lock_guard lk(mutex_);
        if (!finished_) {
            continuations_.push_back(std::move(then));
            return;
        }
        status = status_;
    }
    then(status);
}

// interfaces_ gets a poster into the same runner, so work it defers runs among the manager's own
// tasks. A second manager for the same world replaces the first in gManagers.
Manager::Manager(sim::Scheduler& scheduler, km::World& world)
    : scheduler_(scheduler),
      world_(world),
      runner_(scheduler, "pnp"),
      interfaces_([this](std::function<void()> task) { post(std::move(task)); }) {
    std::lock_guard lk(gManagersMutex);
    gManagers[&world_] = this;
}

// The entry is erased first, so managerOrNull stops finding this manager before its nodes are
// released.
Manager::~Manager() {
    {
        std::lock_guard lk(gManagersMutex);
        gManagers.erase(&world_);
    }
    // Left only by a machine that failed: drop the references the nodes hold.
    for (auto& [id, node] : nodes_) {
        if (node->pdo != nullptr) node->pdo->dereference();
    }
}

// Null when the calling thread belongs to no world or its world has no manager; the global map is
// read under its own mutex.
Manager* managerOrNull() {
    km::World* world = km::worldOrNull();
    if (world == nullptr) return nullptr;
    std::lock_guard lk(gManagersMutex);
    auto it = gManagers.find(world);
    return it == gManagers.end() ? nullptr : it->second;
}

// Platform calls go through here; a thread of no machine with a manager is a logic error, not a
// status.
Manager& manager() {
    Manager* found = managerOrNull();
    if (found == nullptr) throw std::logic_error("a Plug and Play call from a thread of no machine with a PnP manager");
    return *found;
}

// ---- Life of the manager ---------------------------------------------------

void Manager::start() {
    // A second start does nothing.
    if (started_) return;
    started_ = true;
    // Surprise-removed nodes wait in tryFinishRemoval until no handle is open on them; closing the
    // last handle on any device posts a retry, so the tree is only touched from the runner,
    // whatever thread closed the handle.
    world_.io().setLastHandleClosedHook([this](PDEVICE_OBJECT) { post([this] { retryPendingRemovals(); }); });
    // At once, on the caller's thread: the tree has its root before anyone
    // can ask for a device, and no thread of the manager runs yet.
    loadRoot();
}

// The hook is cleared before teardown so no retry is posted while the tree is being dismantled. A
// failed scheduler skips the IRPs entirely; otherwise teardown is posted and the runner drained so
// it is done before stop returns.
void Manager::stop() {
    if (!started_) return;
    started_ = false;
    world_.io().setLastHandleClosedHook({});
    if (scheduler_.failed()) {
        releaseAfterFailure();
        return;
    }
    post([this] { teardown(); });
    runner_.drain();
}

// No IRP is sent here: the nodes' PDO references are dropped and the maps emptied directly, which
// also leaves the destructor's loop nothing to release.
void Manager::releaseAfterFailure() {
    scheduler_.awaitOthersAfterFailure();  // nothing else touches the tree from here on
    {
        std::lock_guard lk(mutex_);
        for (auto& [id, node] : nodes_) node->pdo->dereference();
        nodes_.clear();
        byPdo_.clear();
        root_ = nullptr;
    }
    try {
        // The root bus is unloaded last, after the nodes have let go of its devices.
        rootBus_.unload();
    } catch (const sim::MachineFailure&) {
        // A check that fails on a failed machine changes nothing.
    }
}

void Manager::post(Task task) { runner_.post(std::move(task)); }

// The Operation is returned before the body runs on the runner. A body returning STATUS_PENDING
// keeps the Operation and must finish it itself, as doUnplug does through the node's
// removalWaiters; any other status finishes it at once.
OperationPtr Manager::queue(std::string what, std::function<NTSTATUS(const OperationPtr&)> body) {
    auto operation = std::make_shared<Operation>(std::move(what));
    post([operation, body = std::move(body)] {
        NTSTATUS status = body(operation);
        if (status != STATUS_PENDING) operation->finish(status);
    });
    return operation;
}

void Manager::loadRoot() {
    // The root bus service key is written before the bus loads, and a failed load is a verifier
    // failure.
    writeServiceKey(RootBus::kService);
    if (NTSTATUS status = rootBus_.load(); !NT_SUCCESS(status)) {
        km::verifier::fail(fmt::format("the root bus could not be loaded: {}", core::statusName(status)));
    }
    auto node = std::make_unique<DeviceNode>();
    node->instanceId = kRootInstanceId;
    node->identity.deviceId = "HTREE\\ROOT";
    node->identity.instancePart = "0";
    node->identity.description = "Simulated machine root";
    // 0xFFFFFFFF is what deviceProperty treats as no address, so the root answers
    // DevicePropertyAddress with STATUS_OBJECT_NAME_NOT_FOUND.
    node->identity.capabilities.Address = 0xFFFFFFFF;
    node->pdo = rootBus_.rootDevice();
    // The node's own reference on the root device, dropped by teardown or releaseAfterFailure.
    ObReferenceObject(node->pdo);
    node->state = NodeState::Started;
    node->devicePower = PowerDeviceD0;
    writeDeviceKey(*node);
    // The root is inserted last, under mutex_, with no parent; every other node descends from it.
    std::lock_guard lk(mutex_);
    root_ = node.get();
    byPdo_[node->pdo] = node.get();
    nodes_[upper(node->instanceId)] = std::move(node);
}

void Manager::teardown() {
    // Nothing to do when the root is already gone, e.g. after a second stop or a failure.
    if (root_ == nullptr) return;
    // With tearingDown_ set, tryFinishRemoval ignores open handles, so every surprise-removed node
    // is removed and destroyed within this call instead of waiting for its handles.
    tearingDown_ = true;
    // Every device leaves as if unplugged, whatever handles are open.
    rootBus_.markAllGone();
    // The root's children are missing from its report and are surprise-removed, deepest first, by
    // enumerate.
    enumerate(root_);
    {
        // The root gets no IRP_MN_REMOVE_DEVICE: its node is unlinked and its reference dropped
        // here before the root bus unloads.
        std::lock_guard lk(mutex_);
        byPdo_.erase(root_->pdo);
        root_->pdo->dereference();
        root_->pdo = nullptr;
        nodes_.erase(upper(root_->instanceId));
        root_ = nullptr;
    }
    rootBus_.unload();
    tearingDown_ = false;
}

// ---- Requests ----------------------------------------------------------------

bool Manager::registerService(const std::string& name, PDRIVER_INITIALIZE entry) {
    // Returns false, writing no key, when the database refuses the service.
    if (!database_.registerService(name, entry)) return false;
    writeServiceKey(name);
    return true;
}

// Only the database changes; started devices keep their drivers until reinstallDrivers compares
// bindings.
void Manager::addBinding(Binding binding) { database_.addBinding(std::move(binding)); }

OperationPtr Manager::plug(DeviceDescription description) {
    // The description is captured by value and used on the runner.
    return queue("plug " + description.instanceId,
                 [this, description](const OperationPtr&) { return doPlug(description); });
}

OperationPtr Manager::unplug(const std::string& instanceId) {
    // The Operation is passed on so doUnplug can park it until the node is destroyed.
    return queue("unplug " + instanceId,
                 [this, instanceId](const OperationPtr& operation) { return doUnplug(instanceId, operation); });
}

OperationPtr Manager::disable(const std::string& instanceId) {
    return queue("disable " + instanceId, [this, instanceId](const OperationPtr&) { return doDisable(instanceId); });
}

OperationPtr Manager::enable(const std::string& instanceId) {
    return queue("enable " + instanceId, [this, instanceId](const OperationPtr&) { return doEnable(instanceId); });
}

OperationPtr Manager::rebalance(const std::string& instanceId) {
    return queue("rebalance " + instanceId,
                 [this, instanceId](const OperationPtr&) { return doRebalance(instanceId); });
}

OperationPtr Manager::reinstallDrivers() {
    return queue("reinstall drivers", [this](const OperationPtr&) { return doReinstallDrivers(); });
}

OperationPtr Manager::sleep(SYSTEM_POWER_STATE state) {
    return queue("sleep", [this, state](const OperationPtr&) { return doSleep(state); });
}

OperationPtr Manager::resume() {
    return queue("resume", [this](const OperationPtr&) { return doResume(); });
}

// The PDO is checked at once on the caller's thread, so an unknown device is reported where it was
// passed; relation types other than BusRelations are then ignored.
void Manager::invalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    std::string instanceId;
    {
        std::lock_guard lk(mutex_);
        DeviceNode* node = findByPdoLocked(pdo);
        if (node == nullptr) {
            km::verifier::fail(fmt::format("IoInvalidateDeviceRelations given device {}, which is not a PDO",
                                           static_cast<const void*>(pdo)));
        }
        instanceId = node->instanceId;
    }
    if (type != BusRelations) return;
    // The node is found again by instance ID when the task runs, since it may have been destroyed
    // meanwhile; nothing happens then.
    post([this, instanceId] {
        DeviceNode* node;
        {
            std::lock_guard lk(mutex_);
            node = findLocked(instanceId);
        }
        if (node != nullptr) enumerate(node);
    });
}

// ---- Sequences -----------------------------------------------------------------

NTSTATUS Manager::doPlug(const DeviceDescription& description) {
    {
        // A device whose instance ID, in any case, is already in the tree is refused before the
        // bus learns of it.
        std::lock_guard lk(mutex_);
        if (findLocked(description.instanceId) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    }
    PDEVICE_OBJECT pdo = nullptr;
    // The root bus reports the new child at the next enumeration of the root, which creates and
    // brings up its node in this call.
    if (NTSTATUS status = rootBus_.addChild(description, &pdo); !NT_SUCCESS(status)) return status;
    enumerate(root_);
    std::lock_guard lk(mutex_);
    DeviceNode* node = findByPdoLocked(pdo);
    // No node took the PDO, e.g. createNode deferred it because an equal instance ID was still
    // leaving.
    if (node == nullptr) return STATUS_UNSUCCESSFUL;
    switch (node->state) {
        case NodeState::Started: return STATUS_SUCCESS;
        case NodeState::NoDriver: return STATUS_NOT_FOUND;
        // A failed or other node answers with its problem code; a success code stored there is
        // turned into STATUS_UNSUCCESSFUL so the plug never looks successful.
        default: return NT_SUCCESS(node->problem) ? STATUS_UNSUCCESSFUL : node->problem;
    }
}

NTSTATUS Manager::doUnplug(const std::string& instanceId, const OperationPtr& operation) {
    DeviceNode* node;
    {
        // Only a direct child of the root can be unplugged; anything else, or an unknown ID, gets
        // STATUS_NO_SUCH_DEVICE.
        std::lock_guard lk(mutex_);
        node = findLocked(instanceId);
    }
    if (node == nullptr || node->parent != root_) return STATUS_NO_SUCH_DEVICE;
    // destroyNode finishes each waiter with STATUS_SUCCESS, which may be long after this returns
    // if handles stay open.
    node->removalWaiters.push_back(operation);
    rootBus_.markGone(node->pdo);
    enumerate(root_);
    return STATUS_PENDING;  // finished when the node is gone
}

NTSTATUS Manager::doDisable(const std::string& instanceId) {
    DeviceNode* node;
    {
        std::lock_guard lk(mutex_);
        node = findLocked(instanceId);
    }
    // The root and a device already leaving cannot be disabled; disabling twice succeeds without
    // doing anything.
    if (node == nullptr || node == root_ || node->state == NodeState::SurpriseRemoved) return STATUS_NO_SUCH_DEVICE;
    if (node->state == NodeState::Disabled) return STATUS_SUCCESS;
    if (node->state == NodeState::Started) {
        // A handle still open on the device or below it vetoes the removal
        // before any driver is asked: the stack cannot go while a file
        // object's requests would still reach it (and, the device enabled
        // again, a new stack would get requests for files it never opened).
        // New opens fail from before the count until the removal is over.
        std::vector<DeviceNode*> subtree;
        // Children before parents, the order removeStarted queries and removes in.
        postOrder(node, subtree);
        // The physical devices outlive a removal of their nodes (a bus may
        // report a child again): held here, so their marks can be cleared.
        std::vector<PDEVICE_OBJECT> pdos;
        for (const DeviceNode* each : subtree) {
            ObReferenceObject(each->pdo);
            pdos.push_back(each->pdo);
        }
        // Marked before counting, so an open arriving after the count fails instead of slipping
        // through.
        setRemovePending(subtree, true);
        NTSTATUS status = STATUS_SUCCESS;
        for (const DeviceNode* each : subtree) {
            if (openHandles(each) > 0) status = STATUS_PLUGPLAY_QUERY_VETOED;
        }
        // removeStarted counts handles again and then runs the query and remove IRPs.
        if (NT_SUCCESS(status)) status = removeStarted(node);
        if (!NT_SUCCESS(status)) setRemovePending(subtree, false);  // every node and stack is still there
        for (PDEVICE_OBJECT pdo : pdos) {
            // After a successful removal only the PDOs remain, so their marks are cleared one by
            // one; a node built on the same PDO later can then be opened.
            InterlockedExchange(&pdo->removePending, 0);
            ObDereferenceObject(pdo);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    // A node that was not started (no driver, failed) is only marked; the disabled flag is written
    // to the registry and cleared by doEnable.
    setState(node, NodeState::Disabled);
    writeDisabled(*node, true);
    return STATUS_SUCCESS;
}

NTSTATUS Manager::removeStarted(DeviceNode* node) {
    // Postorder puts every child before its parent and the node itself last.
    std::vector<DeviceNode*> order;
    postOrder(node, order);
    // A handle still open on a stack vetoes its removal, as the system's
    // does (a driver reinstall comes here unchecked): the handle's cleanup
    // and close would otherwise reach whatever stack is built on the node
    // next, a driver that never saw it opened.
    for (DeviceNode* each : order) {
        if (openHandles(each) > 0) return STATUS_PLUGPLAY_QUERY_VETOED;
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Each device is queried in postorder; on the first refusal every device queried so far,
        // the refusing one included, gets IRP_MN_CANCEL_REMOVE_DEVICE in reverse order. For order
        // [child, parent] with the parent refusing at i = 1, the parent is cancelled first, then
        // the child.
        IrpResult query = sendPnpIrp(order[i]->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (NT_SUCCESS(query.status)) continue;
        for (std::size_t j = i + 1; j-- > 0;) sendPnpIrp(order[j]->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return query.status;
    }
    // Each stack goes child first, and the descendants' nodes are destroyed, but the node itself
    // stays for the caller to mark Disabled or bring up again.
    for (DeviceNode* each : order) {
        removeStack(each);
        if (each != node) destroyNode(each);
    }
    return STATUS_SUCCESS;
}

namespace {
// The service and the filter lists decide; a binding that differs only in its class GUID counts as
// the same and is not reinstalled.
bool sameBinding(const std::optional<Binding>& a, const std::optional<Binding>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->service == b->service && a->lowerFilters == b->lowerFilters && a->upperFilters == b->upperFilters;
}
}  // namespace

NTSTATUS Manager::doReinstallDrivers() {
    // Parents first: a parent built again brings its children up itself,
    // so the children listed before are looked up again by name.
    for (const std::string& instanceId : instanceIds()) {
        DeviceNode* node;
        {
            std::lock_guard lk(mutex_);
            node = findLocked(instanceId);
        }
        if (node == nullptr || node == root_) continue;
        // The best match now, compared against the binding the started node was built with.
        std::optional<Binding> best = database_.bestMatch(node->identity.hardwareIds, node->identity.compatibleIds);
        switch (node->state) {
            // A device that had no driver or failed gets another try only when a binding now
            // matches.
            case NodeState::NoDriver:
            case NodeState::Failed:
                if (best) bringUp(node);
                break;
            case NodeState::Started:
                if (sameBinding(node->binding, best)) break;
                // A veto (open handle or refused query) leaves the device running on its old
                // drivers.
                if (!NT_SUCCESS(removeStarted(node))) break;
                {
                    std::lock_guard lk(mutex_);
                    // Cleared so a device that now runs raw, with no binding found, does not still
                    // show its old service.
                    node->binding.reset();
                }
                bringUp(node);
                break;
            // Disabled, stopped and surprise-removed devices are left as they are.
            default: break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Manager::doEnable(const std::string& instanceId) {
    DeviceNode* node;
    {
        std::lock_guard lk(mutex_);
        node = findLocked(instanceId);
    }
    // Stopped is refused rather than started again; a disabled, driverless or failed device has
    // its disabled mark cleared, and the status of bringUp is the answer, e.g. STATUS_NOT_FOUND
    // when no driver matches.
    if (node == nullptr || node == root_ || node->state == NodeState::SurpriseRemoved) return STATUS_NO_SUCH_DEVICE;
    if (node->state == NodeState::Started) return STATUS_SUCCESS;
    if (node->state == NodeState::Stopped) return STATUS_INVALID_DEVICE_STATE;
    writeDisabled(*node, false);
    return bringUp(node);
}

NTSTATUS Manager::doRebalance(const std::string& instanceId) {
    DeviceNode* node;
    {
        std::lock_guard lk(mutex_);
        node = findLocked(instanceId);
    }
    if (node == nullptr || node == root_) return STATUS_NO_SUCH_DEVICE;
    if (node->state != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
    // A refused stop query is cancelled and returned with the device still started.
    IrpResult query = sendPnpIrp(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(query.status)) {
        sendPnpIrp(node->pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return query.status;
    }
    // The device keeps its children across the stop; they are only surprise-removed if the start
    // fails, through fail.
    sendPnpIrp(node->pdo, IRP_MN_STOP_DEVICE);
    setState(node, NodeState::Stopped);
    IrpResult start = sendPnpIrp(node->pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(start.status)) return fail(node, start.status);
    setState(node, NodeState::Started);
    return STATUS_SUCCESS;
}

NTSTATUS Manager::doSleep(SYSTEM_POWER_STATE state) {
    if (sleeping_) return STATUS_INVALID_DEVICE_STATE;
    // Only the sleeping states through hibernate are accepted, and a second sleep without a resume
    // is refused.
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
    std::vector<DeviceNode*> order;
    postOrder(root_, order);
    NTSTATUS first = STATUS_SUCCESS;
    for (DeviceNode* node : order) {
        if (node == root_ || node->state != NodeState::Started) continue;
        // The device state the bus reported for that system state; an unspecified one becomes D3.
        DEVICE_POWER_STATE deviceState = node->identity.capabilities.DeviceState[state];
        if (deviceState == PowerDeviceUnspecified) deviceState = PowerDeviceD3;
        NTSTATUS status = setNodePower(node, state, deviceState);
        // Every started device is powered down even after a failure; the first failing status is
        // returned.
        if (NT_SUCCESS(first)) first = status;
    }
    // Set even when a device failed, so a resume is still accepted.
    sleeping_ = state;
    return first;
}

// The system power IRP, then the device power IRP, to one started device;
// the first failure of the two.
NTSTATUS Manager::setNodePower(DeviceNode* node, SYSTEM_POWER_STATE systemState, DEVICE_POWER_STATE deviceState) {
    // The device IRP is sent even when the system IRP failed, and both states are recorded
    // whatever the drivers answered.
    IrpResult system = sendSystemPowerIrp(node->pdo, systemState, PowerActionSleep);
    IrpResult device = sendDevicePowerIrp(node->pdo, deviceState, PowerActionSleep);
    {
        std::lock_guard lk(mutex_);
        node->systemPower = systemState;
        node->devicePower = deviceState;
    }
    return !NT_SUCCESS(system.status) ? system.status : device.status;
}

NTSTATUS Manager::doResume() {
    if (!sleeping_) return STATUS_INVALID_DEVICE_STATE;
    std::vector<DeviceNode*> order;
    postOrder(root_, order);
    // Reversed postorder puts every parent before its children, so a bus is powered up before its
    // devices.
    std::reverse(order.begin(), order.end());  // parents before children
    NTSTATUS first = STATUS_SUCCESS;
    for (DeviceNode* node : order) {
        // A device already working, e.g. one brought up while the machine slept, is not powered up
        // again.
        if (node == root_ || node->state != NodeState::Started || node->systemPower == PowerSystemWorking) continue;
        NTSTATUS status = setNodePower(node, PowerSystemWorking, PowerDeviceD0);
        if (NT_SUCCESS(first)) first = status;
    }
    sleeping_.reset();
    return first;
}

// ---- Building and starting stacks ---------------------------------------------

void Manager::enumerate(DeviceNode* node) {
    // Only a started node has a bus driver that can answer; no answer from queryRelations changes
    // nothing.
    if (node->state != NodeState::Started) return;
    auto reported = queryRelations(node->pdo, BusRelations);
    if (!reported) return;
    std::vector<DeviceNode*> missing;
    for (DeviceNode* child : node->children) {
        // Children the bus no longer reports, collected before any node is created or removed.
        if (std::find(reported->begin(), reported->end(), child->pdo) == reported->end()) missing.push_back(child);
    }
    std::vector<DeviceNode*> fresh;
    for (PDEVICE_OBJECT pdo : *reported) {
        DeviceNode* known;
        {
            std::lock_guard lk(mutex_);
            known = findByPdoLocked(pdo);
        }
        if (known != nullptr) {
            if (known->parent != node) {
                km::verifier::fail(fmt::format("device {} reported {} as its child, which belongs to {}",
                                               node->instanceId, describe(pdo), known->instanceId));
            }
            // Each reported PDO comes with a reference from the reporter; a known one is dropped
            // here, a new one becomes the node's in createNode.
            ObDereferenceObject(pdo);  // the reporter's reference; the node holds its own
            continue;
        }
        if (DeviceNode* created = createNode(node, pdo)) fresh.push_back(created);
    }
    // Missing children go first, so a device that replaced one with the same instance ID finds it
    // already leaving.
    for (DeviceNode* child : missing) beginSurpriseRemoval(child);
    for (DeviceNode* child : fresh) bringUp(child);
}

DeviceNode* Manager::createNode(DeviceNode* parent, PDEVICE_OBJECT pdo) {
    DeviceIdentity identity = queryIdentity(pdo);
    // A device whose ID is not unique on its own gets the parent's prefix: device ID "ROOT\X",
    // instance part "0000" under a parent at depth 2 gives "ROOT\X\3&<hash>&0&0000".
    std::string instancePart = identity.capabilities.UniqueID
                                   ? identity.instancePart
                                   : parentPrefix(*parent) + "&" + identity.instancePart;
    std::string instanceId = identity.deviceId + "\\" + instancePart;
    auto node = std::make_unique<DeviceNode>();
    {
        std::lock_guard lk(mutex_);
        if (DeviceNode* existing = findLocked(instanceId)) {
            if (existing->state != NodeState::SurpriseRemoved) {
                km::verifier::fail(fmt::format("two devices with the instance ID '{}': {} and {}", instanceId,
                                               describe(existing->pdo), describe(pdo)));
            }
            // The old device is still on its way out: come back for this one.
            existing->enumerateParentWhenGone = true;
            ObDereferenceObject(pdo);
            return nullptr;
        }
        node->instanceId = instanceId;
        node->identity = std::move(identity);
        // The node is linked to its parent and found by PDO before it is found by instance ID in
        // the next lock.
        node->pdo = pdo;  // the reporter's reference, now the node's
        node->parent = parent;
        node->depth = parent->depth + 1;
        parent->children.push_back(node.get());
        byPdo_[pdo] = node.get();
    }
    DeviceNode* created = node.get();
    {
        std::lock_guard lk(mutex_);
        nodes_[upper(instanceId)] = std::move(node);
    }
    // The device key is written and listeners told only after the node is in both maps.
    writeDeviceKey(*created);
    notifyNodesChanged();
    return created;
}

NTSTATUS Manager::bringUp(DeviceNode* node) {
    std::optional<Binding> binding =
        database_.bestMatch(node->identity.hardwareIds, node->identity.compatibleIds);
    // With no binding and no permission to run raw, the node stays with state NoDriver and problem
    // STATUS_NOT_FOUND.
    if (!binding && !node->identity.capabilities.RawDeviceOK) {
        setState(node, NodeState::NoDriver, STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    if (binding) {
        // The driver key is written before the stack is built, so the drivers' AddDevice and start
        // already find it.
        std::string driverKey = writeBinding(*node, *binding);
        {
            std::lock_guard lk(mutex_);
            node->binding = binding;
            node->driverKey = driverKey;
        }
        // fail removes whatever part of the stack was attached before the failure.
        if (NTSTATUS status = buildStack(node, *binding); !NT_SUCCESS(status)) return fail(node, status);
    }
    // Without a binding, a device whose bus says it may run raw is started
    // with its PDO alone (a HID collection nobody installed a driver for).
    IrpResult start = sendPnpIrp(node->pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(start.status)) return fail(node, start.status);
    {
        std::lock_guard lk(mutex_);
        // The power states are set only after a successful start, before the node is marked
        // Started.
        node->devicePower = PowerDeviceD0;
        node->systemPower = PowerSystemWorking;
    }
    setState(node, NodeState::Started);
    // The new device's own children are enumerated and brought up at once, recursively.
    enumerate(node);
    return STATUS_SUCCESS;
}

NTSTATUS Manager::buildStack(DeviceNode* node, const Binding& binding) {
    // Lower filters first, then the function driver, then upper filters, so each attaches above
    // the one before; the first failure stops the build and leaves a partial stack for fail.
    for (const std::string& service : binding.lowerFilters) {
        if (NTSTATUS status = addDevice(node, service, false); !NT_SUCCESS(status)) return status;
    }
    if (NTSTATUS status = addDevice(node, binding.service, true); !NT_SUCCESS(status)) return status;
    for (const std::string& service : binding.upperFilters) {
        if (NTSTATUS status = addDevice(node, service, false); !NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Manager::addDevice(DeviceNode* node, const std::string& service, bool function) {
    km::IoManager& io = world_.io();
    // A service without a loaded driver is loaded from its database entry on first use.
    PDRIVER_OBJECT driver = io.findDriver(service);
    if (driver == nullptr) {
        PDRIVER_INITIALIZE entry = database_.entryOf(service);
        if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;  // the service is not installed
        if (NTSTATUS status = io.loadDriver(service, entry, &driver); !NT_SUCCESS(status)) return status;
    }
    // Recorded before AddDevice runs, so removeStack considers this driver for unloading even when
    // the call fails.
    node->stackServices.push_back(service);
    PDRIVER_ADD_DEVICE addDeviceRoutine = driver->DriverExtension->AddDevice;
    if (addDeviceRoutine == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT before = topOf(node->pdo);
    NTSTATUS status;
    {
        // Pool allocations made during AddDevice are counted against the driver.
        km::PoolOwnerScope scope(*driver->poolOwner);
        status = addDeviceRoutine(driver, node->pdo);
    }
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT after = topOf(node->pdo);
    // A filter may decline to attach, but a function driver must, and a new top device must have
    // DO_DEVICE_INITIALIZING cleared.
    if (after == before) {
        if (function) {
            km::verifier::fail(fmt::format("the AddDevice routine of function driver '{}' attached no device to {}",
                                           service, node->instanceId));
        }
    } else if (after->Flags & DO_DEVICE_INITIALIZING) {
        km::verifier::fail(fmt::format("the AddDevice routine of driver '{}' left DO_DEVICE_INITIALIZING set on "
                                       "device {} of {}",
                                       service, describe(after), node->instanceId));
    }
    return STATUS_SUCCESS;
}

NTSTATUS Manager::fail(DeviceNode* node, NTSTATUS status) {
    // A device that fails to start again after a stop still has the
    // children it enumerated before. They are surprise-removed, deepest
    // first, before the device's own stack goes, so each child's drivers
    // release what they hold before the parent's drivers delete the child's
    // device object.
    std::vector<DeviceNode*> order;
    // The failed node comes last in postorder and is skipped, its own stack removed after its
    // descendants are destroyed.
    postOrder(node, order);
    for (DeviceNode* each : order) {
        if (each == node) continue;
        const bool hadStack = each->state == NodeState::Started || each->state == NodeState::Stopped;
        setState(each, NodeState::SurpriseRemoved, STATUS_DEVICE_REMOVED);
        if (hadStack) {
            interfaces_.disableAll(each->instanceId, false);
            sendPnpIrp(each->pdo, IRP_MN_SURPRISE_REMOVAL);
        }
        removeStack(each);
        destroyNode(each);
    }
    removeStack(node);
    // The node stays in the tree with state Failed and the status as its problem; the status is
    // returned for callers to pass on.
    setState(node, NodeState::Failed, status);
    return status;
}

void Manager::removeStack(DeviceNode* node) {
    // Interfaces are disabled with false here, as everywhere except destroyNode, which passes
    // true.
    interfaces_.disableAll(node->instanceId, false);
    sendPnpIrp(node->pdo, IRP_MN_REMOVE_DEVICE);
    // After IRP_MN_REMOVE_DEVICE every driver must have detached from the PDO; a device still
    // attached is a verifier failure.
    if (PDEVICE_OBJECT left = node->pdo->AttachedDevice) {
        km::verifier::fail(fmt::format("after IRP_MN_REMOVE_DEVICE, device {} of driver '{}' is still attached to "
                                       "the PDO of {}",
                                       describe(left), serviceOf(left), node->instanceId));
    }
    rootBus_.reap();
    {
        std::lock_guard lk(mutex_);
        node->devicePower = PowerDeviceUnspecified;
    }
    // Moved out, then cleared because a moved-from vector is not guaranteed empty; the node then
    // uses none of the services scanned below.
    std::vector<std::string> services = std::move(node->stackServices);
    node->stackServices.clear();
    unloadUnusedDrivers(services);
}

// A service is unloaded only when no node still lists it and its driver has no device objects
// left.
void Manager::unloadUnusedDrivers(const std::vector<std::string>& services) {
    for (const std::string& service : services) {
        bool inUse = false;
        {
            std::lock_guard lk(mutex_);
            for (const auto& [id, node] : nodes_) {
                const auto& used = node->stackServices;
                if (std::find(used.begin(), used.end(), service) != used.end()) inUse = true;
            }
        }
        if (inUse) continue;
        PDRIVER_OBJECT driver = world_.io().findDriver(service);
        if (driver != nullptr && driver->DeviceObject == nullptr) world_.io().unloadDriver(driver);
    }
}

// ---- Removal ---------------------------------------------------------------------

void Manager::beginSurpriseRemoval(DeviceNode* node) {
    // Already leaving: nothing is sent again, so repeated enumerations do not repeat the IRPs.
    if (node->state == NodeState::SurpriseRemoved) return;
    // A copy, because a child finishing its removal erases itself from node->children.
    std::vector<DeviceNode*> children = node->children;
    for (DeviceNode* child : children) beginSurpriseRemoval(child);
    // Only a device with a stack (started or stopped) gets IRP_MN_SURPRISE_REMOVAL; a node without
    // drivers is only marked.
    bool hadStack = node->state == NodeState::Started || node->state == NodeState::Stopped;
    setState(node, NodeState::SurpriseRemoved, STATUS_DEVICE_REMOVED);
    if (hadStack) {
        interfaces_.disableAll(node->instanceId, false);
        sendPnpIrp(node->pdo, IRP_MN_SURPRISE_REMOVAL);
    }
    tryFinishRemoval(node);
}

void Manager::tryFinishRemoval(DeviceNode* node) {
    // A node finishes only after all its children are gone and, outside teardown, no handle is
    // open on any device of its stack.
    if (node->state != NodeState::SurpriseRemoved || !node->children.empty()) return;
    if (!tearingDown_ && openHandles(node) > 0) return;
    removeStack(node);
    DeviceNode* parent = node->parent;
    destroyNode(node);
    // The last child leaving lets a parent that is also leaving finish in turn.
    if (parent != nullptr && parent->state == NodeState::SurpriseRemoved) tryFinishRemoval(parent);
}

void Manager::retryPendingRemovals() {
    if (root_ == nullptr) return;
    std::vector<DeviceNode*> order;
    postOrder(root_, order);
    // IDs are collected first and looked up again, because finishing one node can destroy a parent
    // later in the list.
    std::vector<std::string> waiting;
    for (DeviceNode* node : order) {
        if (node->state == NodeState::SurpriseRemoved) waiting.push_back(node->instanceId);
    }
    for (const std::string& instanceId : waiting) {
        DeviceNode* node;
        {
            std::lock_guard lk(mutex_);
            node = findLocked(instanceId);
        }
        if (node != nullptr) tryFinishRemoval(node);
    }
}

void Manager::destroyNode(DeviceNode* node) {
    // Interfaces are disabled with true only here, where the node leaves the tree.
    interfaces_.disableAll(node->instanceId, true);
    // A copy, because each child erases itself from node->children; descendants go before the node
    // is unlinked.
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) destroyNode(child);
    std::unique_ptr<DeviceNode> owned;
    {
        std::lock_guard lk(mutex_);
        if (DeviceNode* parent = node->parent) {
            auto& siblings = parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        }
        byPdo_.erase(node->pdo);
        auto it = nodes_.find(upper(node->instanceId));
        owned = std::move(it->second);
        nodes_.erase(it);
    }
    // The node's PDO reference is dropped after it has left both maps.
    ObDereferenceObject(owned->pdo);
    notifyNodesChanged();
    // Unplug operations parked on this node finish here with success.
    for (const OperationPtr& operation : owned->removalWaiters) operation->finish(STATUS_SUCCESS);
    if (owned->enumerateParentWhenGone && owned->parent != nullptr) {
        std::string parentId = owned->parent->instanceId;
        // Posted rather than run now, so the enumeration that creates the replacing node runs
        // after the current sequence; the parent is found again by ID in case it left meanwhile.
        post([this, parentId] {
            DeviceNode* parent;
            {
                std::lock_guard lk(mutex_);
                parent = findLocked(parentId);
            }
            if (parent != nullptr) enumerate(parent);
        });
    }
}

int Manager::subscribeNodeChanges(std::function<void()> listener) {
    std::lock_guard lk(listenersMutex_);
    // IDs only grow, so an ID is never handed out twice.
    int id = nextListener_++;
    nodeListeners_[id] = std::move(listener);
    return id;
}

void Manager::unsubscribeNodeChanges(int id) {
    std::lock_guard lk(listenersMutex_);
    nodeListeners_.erase(id);
}

void Manager::notifyNodesChanged() {
    std::lock_guard lk(listenersMutex_);
    // Listeners run with listenersMutex_ held, so a listener must not subscribe or unsubscribe.
    for (auto& [id, listener] : nodeListeners_) listener();
}

void Manager::setState(DeviceNode* node, NodeState state, NTSTATUS problem) {
    std::lock_guard lk(mutex_);
    node->state = state;
    node->problem = problem;
}

void Manager::setRemovePending(const std::vector<DeviceNode*>& nodes, bool pending) {
    for (const DeviceNode* node : nodes) {
        // Every device of the stack, from the PDO up, gets the mark.
        for (PDEVICE_OBJECT device = node->pdo; device != nullptr; device = device->AttachedDevice) {
            InterlockedExchange(&device->removePending, pending ? 1 : 0);
        }
    }
}

LONG Manager::openHandles(const DeviceNode* node) const {
    LONG total = 0;
    for (PDEVICE_OBJECT device = node->pdo; device != nullptr; device = device->AttachedDevice) {
        // A compare-exchange of 0 with 0 reads the count atomically without changing it; counts
        // from every device of the stack are summed.
        total += InterlockedCompareExchange(&device->openHandles, 0, 0);
    }
    return total;
}

// ---- Lookups ---------------------------------------------------------------------

DeviceNode* Manager::findLocked(const std::string& instanceId) const {
    // Callers hold mutex_; the ID is upper-cased like the keys.
    auto it = nodes_.find(upper(instanceId));
    return it == nodes_.end() ? nullptr : it->second.get();
}

DeviceNode* Manager::findByPdoLocked(PDEVICE_OBJECT pdo) const {
    auto it = byPdo_.find(pdo);
    return it == byPdo_.end() ? nullptr : it->second;
}

void Manager::postOrder(DeviceNode* node, std::vector<DeviceNode*>& out) const {
    // Children in list order, each subtree complete before its parent.
    for (DeviceNode* child : node->children) postOrder(child, out);
    out.push_back(node);
}

NodeInfo Manager::infoLocked(const DeviceNode& node) const {
    NodeInfo info;
    info.instanceId = node.instanceId;
    if (node.parent != nullptr) info.parentId = node.parent->instanceId;
    for (const DeviceNode* child : node.children) info.childIds.push_back(child->instanceId);
    info.state = node.state;
    info.problem = node.problem;
    info.pdo = node.pdo;
    info.hardwareIds = node.identity.hardwareIds;
    info.compatibleIds = node.identity.compatibleIds;
    info.description = node.identity.description;
    info.location = node.identity.location;
    // A binding may outlast the stack (a failed or disabled node keeps it), so the service and
    // filters are shown only while the node has a stack.
    if (node.binding && (node.state == NodeState::Started || node.state == NodeState::Stopped)) {
        info.service = node.binding->service;
        info.lowerFilters = node.binding->lowerFilters;
        info.upperFilters = node.binding->upperFilters;
    }
    info.driverKey = node.driverKey;
    info.systemPower = node.systemPower;
    info.devicePower = node.devicePower;
    return info;
}

std::optional<NodeInfo> Manager::node(const std::string& instanceId) const {
    std::lock_guard lk(mutex_);
    DeviceNode* found = findLocked(instanceId);
    if (found == nullptr) return std::nullopt;
    return infoLocked(*found);
}

std::vector<std::string> Manager::instanceIds() const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    if (root_ == nullptr) return out;
    std::vector<const DeviceNode*> pending{root_};
    while (!pending.empty()) {
        const DeviceNode* node = pending.back();
        pending.pop_back();
        out.push_back(node->instanceId);
        // Children pushed in reverse so they come off the stack in list order: root with children
        // A and B, A with child A1, gives root, A, A1, B.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) pending.push_back(*it);
    }
    return out;
}

// ---- What the platform calls ask -----------------------------------------------

NTSTATUS Manager::deviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                 PVOID buffer, PULONG resultLength) const {
    // Only a null ResultLength is checked before it is zeroed, so every later refusal leaves
    // *ResultLength at 0 until a size is known.
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    *resultLength = 0;
    std::optional<std::vector<UCHAR>> answer;
    {
        std::lock_guard lk(mutex_);
        const DeviceNode* node = device == nullptr ? nullptr : findByPdoLocked(device);
        if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        const DeviceIdentity& identity = node->identity;
        // An empty value counts as a property the device does not have.
        auto text = [](const std::string& value) -> std::optional<std::vector<UCHAR>> {
            if (value.empty()) return std::nullopt;
            return stringBytes(core::toUtf16(value));
        };
        switch (property) {
            case DevicePropertyDeviceDescription: answer = text(identity.description); break;
            case DevicePropertyHardwareID:
                if (!identity.hardwareIds.empty()) answer = multiSzBytes(identity.hardwareIds);
                break;
            case DevicePropertyCompatibleIDs:
                if (!identity.compatibleIds.empty()) answer = multiSzBytes(identity.compatibleIds);
                break;
            case DevicePropertyClassGuid:
                if (node->binding) answer = text(core::toString(node->binding->classGuid));
                break;
            case DevicePropertyDriverKeyName: answer = text(node->driverKey); break;
            case DevicePropertyLocationInformation: answer = text(identity.location); break;
            case DevicePropertyPhysicalDeviceObjectName: answer = text(core::toUtf8(node->pdo->name)); break;
            case DevicePropertyBusNumber:
                if (identity.busNumber) answer = ulongBytes(*identity.busNumber);
                break;
            case DevicePropertyEnumeratorName:
                // Everything before the first backslash: "HTREE\ROOT" gives "HTREE"; an ID with no
                // backslash is used whole.
                answer = text(identity.deviceId.substr(0, identity.deviceId.find('\\')));
                break;
            case DevicePropertyAddress:
                // 0xFFFFFFFF, as for UINumber below, means the bus gave no value.
                if (identity.capabilities.Address != 0xFFFFFFFF) answer = ulongBytes(identity.capabilities.Address);
                break;
            case DevicePropertyUINumber:
                if (identity.capabilities.UINumber != 0xFFFFFFFF) answer = ulongBytes(identity.capabilities.UINumber);
                break;
            // Properties the manager does not keep are told apart from absent ones by
            // STATUS_INVALID_PARAMETER_2.
            default: return STATUS_INVALID_PARAMETER_2;
        }
    }
    if (!answer) return STATUS_OBJECT_NAME_NOT_FOUND;
    *resultLength = ULONG(answer->size());
    // The size probe: *ResultLength already holds the size, so a caller passing 0 learns it, e.g.
    // 8 for the description "Pad".
    if (length < answer->size()) return STATUS_BUFFER_TOO_SMALL;
    // A null buffer is refused only when the length claimed it could hold the answer.
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    std::memcpy(buffer, answer->data(), answer->size());
    return STATUS_SUCCESS;
}

NTSTATUS Manager::deviceKeyPath(PDEVICE_OBJECT device, ULONG keyType, std::string& path) const {
    std::lock_guard lk(mutex_);
    const DeviceNode* node = device == nullptr ? nullptr : findByPdoLocked(device);
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    switch (keyType) {
        case PLUGPLAY_REGKEY_DEVICE:
            // The hardware key exists for every node in the tree.
            path = hardwareKeyPath(node->instanceId);
            return STATUS_SUCCESS;
        case PLUGPLAY_REGKEY_DRIVER:
            // Empty until a binding has been written for the device; it is not cleared when the
            // stack goes.
            if (node->driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
            path = driverKeyPath(node->driverKey);
            return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS Manager::registerInterface(PDEVICE_OBJECT device, const GUID& classGuid,
                                    std::u16string_view referenceString, std::string& link) {
    std::string instanceId;
    {
        std::lock_guard lk(mutex_);
        const DeviceNode* node = device == nullptr ? nullptr : findByPdoLocked(device);
        if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        instanceId = node->instanceId;
    }
    // A backslash in the reference string is refused after the device check, so an unknown device
    // reports STATUS_INVALID_DEVICE_REQUEST first.
    if (referenceString.find(u'\\') != std::u16string_view::npos) return STATUS_INVALID_PARAMETER;
    link = interfaces_.registerInterface(device, instanceId, classGuid, referenceString);
    return STATUS_SUCCESS;
}

}  // namespace pnp
