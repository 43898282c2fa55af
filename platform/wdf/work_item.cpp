#include "platform/wdf/work_item.h"

#include <fmt/format.h>

#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/work_queue.h"
#include "platform/kernel/world.h"
#include "platform/wdf/device.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

// The work item whose callback the calling thread runs.
thread_local WorkItem* tRunning = nullptr;

struct RunningScope {
    explicit RunningScope(WorkItem* item) : previous(tRunning) { tRunning = item; }
    ~RunningScope() { tRunning = previous; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    WorkItem* previous;
};

WorkItem* checked(WDFWORKITEM item, const char* call) {
    if (item == nullptr) km::verifier::fail(fmt::format("{} given a null work item", call));
    return item;
}

}  // namespace

WorkItem::WorkItem(Device* device, Object* parent, const WDF_WORKITEM_CONFIG& config,
                   const WDF_OBJECT_ATTRIBUTES* attributes)
    : QuiescingObject("work item", parent, attributes),
      device_(device),
      deviceName_(describeDevice(device)),
      config_(config) {
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    idle_.setDebugName("framework work item idle");
}

void WorkItem::updateIdle() {
    if (!queued_ && !running_) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    else KeClearEvent(&idle_);
}

void WorkItem::enqueue() {
    {
        std::lock_guard lk(mutex_);
        if (closed_ || queued_) return;
        queued_ = true;
        updateIdle();
    }
    // The queued run holds a reference, so a callback that deletes its own
    // work item returns into memory that is still there.
    reference();
    km::PoolOwnerScope scope(*device_->poolOwner());
    km::world().workQueue().queue([this] { run(); });
}

void WorkItem::run() {
    bool call;
    {
        std::lock_guard lk(mutex_);
        queued_ = false;
        call = !dropQueued_;
        running_ = call;
        updateIdle();
    }
    if (call) {
        RunningScope scope(this);
        config_.EvtWorkItemFunc(this);
    }
    if (call && !dropQueued_) {
        // Nobody has deleted the item from this callback, so its creator's
        // reference is still there: a deletion waits for the signal below
        // before it drops that. Dropping this run's reference first makes
        // the deleting thread the one that frees the item, when it asks to.
        dereference();
        std::lock_guard lk(mutex_);
        running_ = false;
        updateIdle();
        return;
    }
    // Deleted by its own callback (this one or an earlier run): nobody waits,
    // and this reference may be the last.
    if (call) {
        std::lock_guard lk(mutex_);
        running_ = false;
        updateIdle();
    }
    dereference();
}

void WorkItem::flush() {
    km::verifier::requirePassive("WdfWorkItemFlush");
    if (tRunning == this) {
        km::verifier::fail(fmt::format("WdfWorkItemFlush of work item {} from its own callback, which would wait for "
                                       "itself for ever",
                                       static_cast<const void*>(this)));
    }
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

void WorkItem::quiesce() {
    const bool fromOwnCallback = tRunning == this;
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
        if (fromOwnCallback) dropQueued_ = true;
    }
    if (fromOwnCallback) return;
    km::verifier::requirePassive("deleting a framework work item");
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

void WorkItem::requireIdleBeforeFree() {
    bool running;
    bool queued;
    {
        std::lock_guard lk(mutex_);
        running = running_;
        queued = queued_;
    }
    if (running || queued) {
        km::verifier::fail(fmt::format("framework work item {} of {} freed while it is still {} (its last reference "
                                       "was dropped by someone who did not hold one)",
                                       static_cast<const void*>(this), deviceName_,
                                       running ? "running" : "queued in the work queue"));
    }
}

}  // namespace wdf

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfWorkItemCreate");
    if (WorkItem == nullptr) return STATUS_INVALID_PARAMETER;
    *WorkItem = nullptr;
    if (Config == nullptr || Config->EvtWorkItemFunc == nullptr) return STATUS_INVALID_PARAMETER;
    // The parent is required and must lie under a device. (The platform
    // answers a missing parent with a framework status of its own that this
    // machine's status list does not carry; any failure status serves.)
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) return STATUS_INVALID_PARAMETER;
    wdf::Device* device = wdf::deviceOf(Attributes->ParentObject);
    if (device == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    *WorkItem = new wdf::WorkItem(device, Attributes->ParentObject, *Config, Attributes);
    return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfWorkItemEnqueue");
    wdf::checked(WorkItem, "WdfWorkItemEnqueue")->enqueue();
}

void WdfWorkItemFlush(WDFWORKITEM WorkItem) { wdf::checked(WorkItem, "WdfWorkItemFlush")->flush(); }

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
    return wdf::checked(WorkItem, "WdfWorkItemGetParentObject")->parent();
}
