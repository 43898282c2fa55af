/*
 * Work items bound to a device. Allocation takes a reference on the device, queuing hands a
 * closure to the world's work queue, and freeing drops the reference. The queued flag allows one
 * outstanding queuing per item and makes freeing a queued item a verifier finding. The device's
 * queuedWorkItems counter tracks items still waiting to run.
 */
#include "platform/kernel/io_work_item.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

struct IO_WORKITEM {
    PDEVICE_OBJECT device;  // referenced while the item exists
    std::atomic<bool> queued{false};
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    if (DeviceObject == nullptr) km::verifier::fail("IoAllocateWorkItem given a null device");
    DeviceObject->reference();
    return new IO_WORKITEM{DeviceObject};
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    // exchange sets the flag and returns its old value in one step, so of two racing calls only
    // one passes.
    if (IoWorkItem->queued.exchange(true)) {
        km::verifier::fail(fmt::format("IoQueueWorkItem of work item {} that is already queued",
                                       static_cast<const void*>(IoWorkItem)));
    }
    PDEVICE_OBJECT device = IoWorkItem->device;
    // Counted before queuing, so the count never misses an item the queue already holds.
    InterlockedIncrement(&device->queuedWorkItems);
    // Makes the device's pool owner current for the queue call.
    km::PoolOwnerScope scope(*device->poolOwner);
    km::world().workQueue().queue([IoWorkItem, WorkerRoutine, Context, device] {
        // Flag and count are cleared before the routine runs, so the routine itself may queue the
        // item again or free it.
        IoWorkItem->queued = false;
        InterlockedDecrement(&device->queuedWorkItems);
        WorkerRoutine(device, Context);
    });
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    if (IoWorkItem->queued) {
        km::verifier::fail(fmt::format("IoFreeWorkItem of work item {} while it is still queued",
                                       static_cast<const void*>(IoWorkItem)));
    }
    // Drops the reference taken in IoAllocateWorkItem.
    IoWorkItem->device->dereference();
    delete IoWorkItem;
}
