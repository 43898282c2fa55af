/*
 * Holds requests in waiting_ and hands them to driver callbacks (dispatchMore) or to the driver on
 * demand (retrieve, manual queues only). inDriver_ counts requests the driver still holds, and
 * idle_ is signalled exactly when that count is zero. Stop, power-down and purge wait on idle_.
 * Whoever clears a request's cancel routine owns the request, whether the queue or the IRP cancel
 * path. Each delivery must end with deliveredRequestDone, directly or through requeue or
 * forwarding. Driver stop and power pause are tracked separately and combined into dispatching_.
 */
#include "platform/wdf/queue.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/work_queue.h"
#include "platform/kernel/world.h"
#include "platform/wdf/allocation_faults.h"
#include "platform/wdf/device.h"
#include "platform/wdf/request.h"

namespace wdf {
namespace {

// The IRP cancel routine of a request that waits in a queue.
void cancelWhileWaiting(PDEVICE_OBJECT, PIRP irp) {
    // The cancel spin lock is released first, because cancelWaiting takes mutex_ and may call
    // driver code.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Request* request = Request::of(irp);
    if (Queue* queue = request->waitingIn()) queue->cancelWaiting(request);
}

}  // namespace

Queue::Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object("queue", device, attributes), device_(device), config_(config) {
    // WdfUseDefault makes the queue power-managed unless the device is a filter.
    powerManaged_ = config.PowerManaged == WdfUseDefault ? !device->isFilter() : config.PowerManaged == WdfTrue;
    // Starts signalled because no request is in the driver yet.
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    idle_.setDebugName("queue idle");
}

// The lock parameter only shows that the caller holds mutex_.
void Queue::updateIdle(std::unique_lock<std::mutex>&) {
    if (inDriver_ == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    else KeClearEvent(&idle_);
}

NTSTATUS Queue::enqueue(Request* request) {
    {
        std::unique_lock lk(mutex_);
        if (!accepting_ || deleting()) return STATUS_INVALID_DEVICE_STATE;
        request->setWaitingIn(this);
        waiting_.push_back(request);
        IoSetCancelRoutine(request->irp(), &cancelWhileWaiting);
    }
    PIRP irp = request->irp();
    // If the IRP was cancelled before the routine was set, the cancel path never calls it.
    // Clearing it here and getting it back means this path owns the cancellation.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it was queued.
        cancelWaiting(request);
        return STATUS_SUCCESS;
    }
    dispatchMore();
    return STATUS_SUCCESS;
}

// Puts the request at the front so the next retrieve returns it. deliveredRequestDone then drops
// the inDriver_ count it held while delivered.
NTSTATUS Queue::requeue(Request* request) {
    if (config_.DispatchType != WdfIoQueueDispatchManual) return STATUS_INVALID_DEVICE_REQUEST;
    {
        std::unique_lock lk(mutex_);
        if (!accepting_ || deleting()) return STATUS_INVALID_DEVICE_STATE;
        request->setDeliveredBy(nullptr);
        request->setWaitingIn(this);
        waiting_.push_front(request);
        IoSetCancelRoutine(request->irp(), &cancelWhileWaiting);
    }
    PIRP irp = request->irp();
    // Cancelled while the driver had it: cancelled here at once.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) cancelWaiting(request);
    deliveredRequestDone();
    return STATUS_SUCCESS;
}

// Returns quietly if the request is no longer waiting. With EvtIoCanceledOnQueue, the request
// counts as in the driver, so drains wait until the driver completes it.
void Queue::cancelWaiting(Request* request) {
    {
        std::unique_lock lk(mutex_);
        auto it = std::find(waiting_.begin(), waiting_.end(), request);
        if (it == waiting_.end()) return;  // delivered meanwhile
        waiting_.erase(it);
        request->setWaitingIn(nullptr);
    }
    if (config_.EvtIoCanceledOnQueue != nullptr) {
        // The driver completes it; count it as delivered until then.
        {
            std::unique_lock lk(mutex_);
            ++inDriver_;
            updateIdle(lk);
        }
        request->setDeliveredBy(this);
        config_.EvtIoCanceledOnQueue(this, request);
    } else {
        request->complete(STATUS_CANCELLED, 0, "cancelling a queued request");
    }
}

// Takes the request out of the queue's hands: false when its cancellation
// already started (the cancel routine owns it then).
static bool claim(Request* request) { return IoSetCancelRoutine(request->irp(), nullptr) != nullptr; }

// Caller holds mutex_. Requests whose cancellation has already begun are skipped and stay in
// waiting_ for their cancel routine to remove.
template <typename Match>
Request* Queue::takeClaimable(Match match) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        Request* request = *it;
        if (!match(request) || !claim(request)) continue;
        waiting_.erase(it);
        request->setWaitingIn(nullptr);
        return request;
    }
    return nullptr;
}

// Manual queues never deliver on their own. Above passive level, the work is deferred to the work
// queue, and a reference keeps the queue alive until that work runs.
void Queue::dispatchMore() {
    if (config_.DispatchType == WdfIoQueueDispatchManual) return;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // Deliver from the work queue, as callbacks here run at passive level.
        reference();
        km::world().workQueue().queue([this] {
            dispatchMore();
            dereference();
        });
        return;
    }
    // Delivers until it is stopped, out of power, empty, or (for a sequential queue) one request
    // is already in the driver. Each callback runs outside mutex_ so it can complete or requeue
    // without deadlock.
    while (true) {
        Request* request;
        {
            std::unique_lock lk(mutex_);
            if (!dispatching_ || waiting_.empty()) return;
            if (powerManaged_ && !device_->inD0()) return;
            if (config_.DispatchType == WdfIoQueueDispatchSequential && inDriver_ > 0) return;
            request = takeClaimable([](Request*) { return true; });
            if (request == nullptr) return;
            ++inDriver_;
            updateIdle(lk);
        }
        request->setDeliveredBy(this);
        deliver(request);
    }
}

void Queue::deliver(Request* request) {
    // Callbacks run at the queue's delivery IRQL, raised from passive level when that is higher.
    const KIRQL irql = deliveryIrql_.load();
    if (irql == PASSIVE_LEVEL) return deliverAtIrql(request);
    KIRQL old;
    KeRaiseIrql(irql, &old);
    deliverAtIrql(request);
    KeLowerIrql(old);
}

// Routes by major function. EvtIoDefault takes anything without a specific callback; with no
// callback at all the request fails.
void Queue::deliverAtIrql(Request* request) {
    PIRP irp = request->irp();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            if (config_.EvtIoRead) return config_.EvtIoRead(this, request, stack->Parameters.Read.Length);
            break;
        case IRP_MJ_WRITE:
            if (config_.EvtIoWrite) return config_.EvtIoWrite(this, request, stack->Parameters.Write.Length);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (config_.EvtIoDeviceControl) {
                return config_.EvtIoDeviceControl(this, request, stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                  stack->Parameters.DeviceIoControl.InputBufferLength,
                                                  stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (config_.EvtIoInternalDeviceControl) {
                return config_.EvtIoInternalDeviceControl(
                    this, request, stack->Parameters.DeviceIoControl.OutputBufferLength,
                    stack->Parameters.DeviceIoControl.InputBufferLength,
                    stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        default:
            break;
    }
    if (config_.EvtIoDefault) return config_.EvtIoDefault(this, request);
    request->complete(STATUS_INVALID_DEVICE_REQUEST, 0, "a queue without a callback for the request");
}

void Queue::deliveredRequestDone() {
    // The last request done lets a drain or purge go on, and the queue may
    // be deleted then: keep it in memory until this call is over.
    reference();
    {
        std::unique_lock lk(mutex_);
        // An unmatched extra call leaves the count at zero.
        if (inDriver_ > 0) {
            --inDriver_;
            updateIdle(lk);
        }
    }
    dispatchMore();
    dereference();
}

// A non-manual queue triggers a verifier failure but is still served. A power-managed queue out of
// D0 reports STATUS_WDF_PAUSED; with byFile, only requests of that file match.
NTSTATUS Queue::retrieve(FileObject* file, bool byFile, Request** out) {
    *out = nullptr;
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        km::verifier::fail("a request was retrieved from a queue that is not manual");
    }
    Request* request = nullptr;
    {
        std::unique_lock lk(mutex_);
        if (powerManaged_ && !device_->inD0()) return STATUS_WDF_PAUSED;
        request = takeClaimable([&](Request* r) { return !byFile || r->file() == file; });
        if (request == nullptr) return STATUS_NO_MORE_ENTRIES;
        ++inDriver_;
        updateIdle(lk);
    }
    request->setDeliveredBy(this);
    *out = request;
    return STATUS_SUCCESS;
}

// Dispatch resumes only if power has not paused the queue; powerUp likewise respects a driver
// stop. For example, a driver stop followed by a power-up leaves dispatching_ false.
void Queue::start() {
    {
        std::unique_lock lk(mutex_);
        accepting_ = true;
        stoppedByDriver_ = false;
        dispatching_ = !pausedForPower_;
    }
    dispatchMore();
}

// Waits only for requests already in the driver; waiting requests stay queued.
void Queue::stopAndDrain() {
    {
        std::unique_lock lk(mutex_);
        stoppedByDriver_ = true;
        dispatching_ = false;
    }
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

void Queue::powerUp() {
    {
        std::unique_lock lk(mutex_);
        pausedForPower_ = false;
        dispatching_ = !stoppedByDriver_;
    }
    dispatchMore();
}

void Queue::powerDownAndDrain() {
    {
        std::unique_lock lk(mutex_);
        pausedForPower_ = true;
        dispatching_ = false;
    }
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

// Stops accepting, completes every claimable waiting request as cancelled, then waits for the
// driver's requests to finish.
void Queue::purge() {
    std::deque<Request*> cancelled;
    {
        std::unique_lock lk(mutex_);
        accepting_ = false;
        stoppedByDriver_ = true;
        dispatching_ = false;
    }
    while (true) {
        Request* request;
        {
            std::unique_lock lk(mutex_);
            // Requests whose cancellation has started are left to it.
            request = takeClaimable([](Request*) { return true; });
            if (request == nullptr) break;
        }
        request->complete(STATUS_CANCELLED, 0, "purging a queue");
    }
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

std::size_t Queue::waiting() {
    std::unique_lock lk(mutex_);
    return waiting_.size();
}

long Queue::inDriver() {
    std::unique_lock lk(mutex_);
    return inDriver_;
}

// Purges before leaving the device, so no request is still in the driver when the queue is
// removed.
void Queue::teardown() {
    purge();
    device_->removeQueue(this);
}

}  // namespace wdf

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue) {
    if (Device == nullptr || Config == nullptr) return STATUS_INVALID_PARAMETER;
    // DispatchType must lie between WdfIoQueueDispatchInvalid (excluded) and
    // WdfIoQueueDispatchManual.
    if (Config->DispatchType == WdfIoQueueDispatchInvalid || Config->DispatchType > WdfIoQueueDispatchManual) {
        return STATUS_INVALID_PARAMETER;
    }
    // An injected allocation refusal fails before any queue object exists.
    if (wdf::frameworkAllocationRefused(wdf::kQueueAllocationTag)) return STATUS_INSUFFICIENT_RESOURCES;
    auto* queue = new wdf::Queue(Device, *Config, QueueAttributes);
    Device->addQueue(queue);
    if (Config->DefaultQueue) Device->setDefaultQueue(queue);
    if (Queue != nullptr) *Queue = queue;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType) {
    return Device->setDispatchQueue(UCHAR(RequestType), Queue);
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
    return Queue->retrieve(nullptr, false, OutRequest);
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE Queue, WDFFILEOBJECT FileObject, WDFREQUEST* OutRequest) {
    return Queue->retrieve(FileObject, true, OutRequest);
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
    km::verifier::requirePassive("WdfIoQueuePurgeSynchronously");
    Queue->purge();
}

void WdfIoQueueStopSynchronously(WDFQUEUE Queue) {
    km::verifier::requirePassive("WdfIoQueueStopSynchronously");
    Queue->stopAndDrain();
}

void WdfIoQueueStart(WDFQUEUE Queue) { Queue->start(); }

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) { return Queue->device(); }

// Only a request that some queue delivered can be requeued, and only to that same queue.
NTSTATUS WdfRequestRequeue(WDFREQUEST Request) {
    wdf::Queue* from = Request->deliveredBy();
    if (from == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return from->requeue(Request);
}

// Forwarding to the queue that delivered the request is refused. deliveredBy is cleared before the
// enqueue because the destination may deliver the request at once and set its own. On failure the
// old value is restored; on success the source releases its in-driver count.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    wdf::Queue* from = Request->deliveredBy();
    if (from == DestinationQueue) return STATUS_INVALID_DEVICE_REQUEST;
    // The destination may deliver it at once, and then it is that queue's.
    Request->setDeliveredBy(nullptr);
    NTSTATUS status = DestinationQueue->enqueue(Request);
    if (!NT_SUCCESS(status)) {
        Request->setDeliveredBy(from);
        return status;
    }
    if (from != nullptr) from->deliveredRequestDone();
    return STATUS_SUCCESS;
}
