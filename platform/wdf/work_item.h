// Framework work items: a driver callback run at PASSIVE_LEVEL on the
// machine's work queue, charged to the pool owner of the work item's device.
// A work item belongs under a device (its parent is the device, a queue or
// another object below one), and goes with it.
//
//  - WdfWorkItemEnqueue of an item still waiting to run does nothing more;
//    one whose callback is running is queued again.
//  - WdfWorkItemFlush (PASSIVE_LEVEL) waits until the item is neither queued
//    nor running. From the item's own callback it could never return: a
//    verifier finding.
//  - Deleting the item (or its parent) waits the same way, at PASSIVE_LEVEL,
//    before the driver's cleanup callback runs; from then on enqueues are
//    ignored. The callback may delete its own work item: the deletion then
//    does not wait for the callback that makes it, and a run queued again
//    before it is dropped; the object's memory stays until the callback
//    has returned.
//  - The one system worker runs items in turn, so a callback that flushes or
//    deletes another item queued behind it waits for ever: the machine
//    reports that as a deadlock.
//
// AutomaticSerialization is accepted and recorded; the framework has no
// synchronization scopes yet, so there is nothing to serialize with.
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel/event.h"
#include "platform/wdf/quiescing_object.h"

using PFN_WDF_WORKITEM = void (*)(WDFWORKITEM WorkItem);

struct WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_WORKITEM_CONFIG = WDF_WORKITEM_CONFIG*;

inline void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG config, PFN_WDF_WORKITEM function) {
    *config = WDF_WORKITEM_CONFIG{};
    config->Size = sizeof(WDF_WORKITEM_CONFIG);
    config->EvtWorkItemFunc = function;
    config->AutomaticSerialization = TRUE;
}

namespace wdf {

class Device;

class WorkItem : public QuiescingObject {
public:
    WorkItem(Device* device, Object* parent, const WDF_WORKITEM_CONFIG& config,
             const WDF_OBJECT_ATTRIBUTES* attributes);

    Device* device() const { return device_; }
    bool automaticSerialization() const { return config_.AutomaticSerialization != 0; }

    void enqueue();
    void flush();

protected:
    void quiesce() override;
    void requireIdleBeforeFree() override;

private:
    void run();
    // Under the mutex: signals `idle_` when nothing is queued or running.
    void updateIdle();

    Device* device_;
    std::string deviceName_;  // for verifier messages, taken while the device exists
    WDF_WORKITEM_CONFIG config_;
    std::mutex mutex_;
    bool queued_ = false;
    bool running_ = false;
    bool closed_ = false;       // being deleted: enqueues are ignored
    bool dropQueued_ = false;   // deleted by its own callback: a queued run is dropped
    KEVENT idle_;
};

}  // namespace wdf

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem);
void WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
void WdfWorkItemFlush(WDFWORKITEM WorkItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);
