// I/O queues. A parallel queue hands every request to the driver as it
// comes; a sequential queue one at a time (the next when the driver is done
// with the current one); a manual queue holds requests until the driver
// retrieves them. A power-managed queue delivers only while its device is in
// D0, and before the device leaves D0 it stops and waits until every request
// it delivered has been completed, forwarded or requeued. A purged queue
// cancels what it holds and accepts nothing more until it is started again.
// A request waiting in a queue can be cancelled there.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/kernel/event.h"
#include "platform/kernel/irql.h"
#include "platform/wdf/object.h"

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
};

using PFN_WDF_IO_QUEUE_IO_DEFAULT = void (*)(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_READ = void (*)(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
using PFN_WDF_IO_QUEUE_IO_WRITE = void (*)(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE Queue, WDFREQUEST Request,
                                                    std::size_t OutputBufferLength, std::size_t InputBufferLength,
                                                    ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = void (*)(WDFQUEUE Queue, WDFREQUEST Request);

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    *config = WDF_IO_QUEUE_CONFIG{};
    config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    config->DispatchType = dispatchType;
    config->PowerManaged = WdfUseDefault;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    WDF_IO_QUEUE_CONFIG_INIT(config, dispatchType);
    config->DefaultQueue = TRUE;
}

enum WDF_REQUEST_TYPE {
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    // A request formatted by a USB target: its completion parameters carry
    // the USB part (Parameters.Usb).
    WdfRequestTypeUsb = 0x40,
};

namespace wdf {

class Device;
class Request;

class Queue : public Object {
public:
    Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes);

    Device* device() const { return device_; }
    bool powerManaged() const { return powerManaged_; }
    WDF_IO_QUEUE_DISPATCH_TYPE dispatchType() const { return config_.DispatchType; }

    // Takes a request (new from the device, or forwarded). Fails with
    // STATUS_INVALID_DEVICE_STATE when the queue does not accept requests;
    // the caller then still owns the request.
    NTSTATUS enqueue(Request* request);
    // Manual queues: the oldest request (of `file`, when given).
    NTSTATUS retrieve(FileObject* file, bool byFile, Request** request);

    // The driver is done with a request this queue delivered (completed,
    // forwarded or requeued).
    void deliveredRequestDone();

    // The driver's calls. Start: accepts and delivers again (once the
    // device is in D0, for a power-managed queue).
    void start();
    // Stops delivering and waits until the requests delivered are done.
    void stopAndDrain();
    // Cancels what the queue holds, refuses new requests, and waits until the
    // requests delivered are done.
    void purge();

    // The framework's power transitions of a power-managed queue: they
    // pause and resume delivery and never undo a stop or purge of the
    // driver's, which lasts until the driver starts the queue.
    void powerUp();
    void powerDownAndDrain();

    // WdfRequestRequeue: a request this manual queue delivered goes back to
    // the head of the queue, cancelable there again.
    NTSTATUS requeue(Request* request);

    // Called by the IRP cancel routine of a request waiting here.
    void cancelWaiting(Request* request);

    std::size_t waiting();
    long inDriver();

    // For tests: the callbacks run at `irql` (raised around each delivery),
    // as a request delivered from a deferred routine would.
    void setDeliveryIrql(KIRQL irql) { deliveryIrql_ = irql; }

protected:
    void teardown() override;

private:
    // Under the queue's mutex: takes the first waiting request that `match`
    // accepts and whose cancellation has not started. One whose cancellation
    // has started stays where it is, for its cancel routine to find.
    template <typename Match>
    Request* takeClaimable(Match match);
    void dispatchMore();
    void deliver(Request* request);
    void deliverAtIrql(Request* request);
    void updateIdle(std::unique_lock<std::mutex>& lock);

    Device* device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_;
    std::mutex mutex_;
    std::deque<Request*> waiting_;
    std::atomic<KIRQL> deliveryIrql_{PASSIVE_LEVEL};
    long inDriver_ = 0;
    bool accepting_ = true;
    bool dispatching_ = true;  // !stoppedByDriver_ && !pausedForPower_
    bool stoppedByDriver_ = false;
    bool pausedForPower_ = false;
    KEVENT idle_;  // signalled while no delivered request is in the driver
};

}  // namespace wdf

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue);
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType);
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest);
NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE Queue, WDFFILEOBJECT FileObject, WDFREQUEST* OutRequest);
void WdfIoQueuePurgeSynchronously(WDFQUEUE Queue);
void WdfIoQueueStopSynchronously(WDFQUEUE Queue);
void WdfIoQueueStart(WDFQUEUE Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);
// Returns a request a manual queue delivered to the head of that queue.
// STATUS_INVALID_DEVICE_REQUEST for a request no manual queue delivered;
// STATUS_INVALID_DEVICE_STATE when the queue no longer accepts requests.
NTSTATUS WdfRequestRequeue(WDFREQUEST Request);
