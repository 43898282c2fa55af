// Sending the reader's reads and taking them back.
//
// Every send happens under the list lock, and each read takes its sequence
// number there, so numbers follow the order in which the USB stack got the
// reads, which is the order of the device's data.
//
// A completion may run inside the call that sent its read, on the sending
// thread, which then holds the list lock. A per-thread marker set around
// the send says so; a completion on any other thread always takes the lock.
// A good completion inside a send does not send again from there: it leaves
// its element on the ready list, and the outermost sender sends the ready
// list in a bounded loop (a deferred routine carries on past the bound).
//
// Lock order: list lock, then order lock. Delivery runs under both, so
// packets leave in order.
#include <cstring>

#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/reader/reader_internal.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk::reader_internal {

namespace {

// The reader whose send this thread is inside, if any.
thread_local CONTINUOUS_READER* t_sendingReader = nullptr;

// Sends one sender's loop may make before leaving the rest to the deferred
// routine.
inline constexpr int kSendBudget = 4 * int(kReaderElements);

bool mayResend(const CONTINUOUS_READER& r) {
    const LONG state = ReadFlag(&r.state);
    return ReadFlag(&r.enabled) != 0 && ReadFlag(&r.stop) == 0 && ReadFlag(&r.recoveryQueued) == 0 &&
           (state == kReaderRunning || state == kReaderAllSent);
}

// An element whose read is over: back on the ready list to be sent again,
// or parked on the free list (list lock held).
void placeElement(CONTINUOUS_READER& r, READER_ELEMENT* element) {
    ResetReaderElement(element);
    if (mayResend(r)) {
        ListInsertTail(&r.readyList, &element->link);
        ++r.readyCount;
    } else {
        ListInsertTail(&r.freeList, &element->link);
        ++r.freeCount;
    }
}

StatisticsOffset counterOf(reader::AnomalyType type) {
    switch (type) {
    case reader::AnomalyType::SlotTaken: return kStatSlotTaken;
    case reader::AnomalyType::NoSequence: return kStatPacketsWithoutSequence;
    case reader::AnomalyType::OutOfOrder: return kStatOutOfOrderPackets;
    case reader::AnomalyType::Overflow: return kStatRingOverflows;
    case reader::AnomalyType::ResumeGood: break;
    }
    return kStatReaderErrorsFirst;
}

// The ring's way out: delivered packets go through delivery and their
// elements back to the lists; anomalies are counted and logged. Runs with
// the list and order locks held.
class ReaderSink final : public reader::PacketOrderSink {
public:
    explicit ReaderSink(PFDO_DATA fdo) : fdo_(fdo) {}

    void deliver(const reader::OrderedPacket& packet) override {
        auto* element = static_cast<READER_ELEMENT*>(packet.element);
        if (element == nullptr) return;
        EvtUsbBulkPipeReadComplete(fdo_->bulkInPipe, element->memory, packet.byteCount, fdo_);
        if (element->heldInRing) {
            element->heldInRing = FALSE;
            InterlockedDecrement(&fdo_->reader.held);
        }
        placeElement(fdo_->reader, element);
    }

    void anomaly(const reader::OrderAnomaly& anomaly) override {
        if (anomaly.type != reader::AnomalyType::ResumeGood)
            IncrementStatistic(&fdo_->statisticsLock, &fdo_->statistics, counterOf(anomaly.type));
        QueueOrderAnomaly(fdo_, anomaly);
    }

private:
    PFDO_DATA fdo_;
};

// A read that came back without data (list lock held): the reader notes the
// failure, queues at most one recovery, and the ring skips the number.
void takeBackFailed(PFDO_DATA fdo, READER_ELEMENT* element, NTSTATUS status, USBD_STATUS usbdStatus) {
    CONTINUOUS_READER& r = fdo->reader;
    const bool winding = ReadFlag(&r.enabled) == 0 || ReadFlag(&r.stop) != 0 || ReadFlag(&r.recoveryQueued) != 0;
    if (!winding) {
        InterlockedExchange(&r.state, kReaderFailed);
        if (status == STATUS_NO_SUCH_DEVICE) InterlockedExchange(&r.enabled, 0);
        if (ReadFlag(&r.enabled) != 0 && status != STATUS_NO_SUCH_DEVICE && status != STATUS_CANCELLED &&
            InterlockedCompareExchange(&r.recoveryQueued, 1, 0) == 0) {
            if (!QueueRecovery(fdo, status, usbdStatus)) InterlockedExchange(&r.recoveryQueued, 0);
        }
    }
    const reader::Sequence sequence = element->sequence;
    placeElement(r, element);
    KLOCK_QUEUE_HANDLE order;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&r.orderLock, &order);
    ReaderSink sink(fdo);
    r.order.release(sink, sequence);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&order);
}

// A read that came back with data (list lock held): ordered and, when its
// turn has come, delivered; held otherwise.
void takeBackGood(PFDO_DATA fdo, READER_ELEMENT* element, ULONG byteCount) {
    CONTINUOUS_READER& r = fdo->reader;
    // The device delivers again: a later failure gets the whole budget.
    if (ReadFlag(&r.recoveryRestarts) != 0) InterlockedExchange(&r.recoveryRestarts, 0);
    KLOCK_QUEUE_HANDLE order;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&r.orderLock, &order);
    ReaderSink sink(fdo);
    const reader::ArrivalResult result =
        r.order.arrive(sink, reader::OrderedPacket{element, element->sequence, byteCount});
    if (result == reader::ArrivalResult::Held) {
        element->heldInRing = TRUE;
        InterlockedIncrement(&r.held);
    } else if (result == reader::ArrivalResult::Rejected) {
        placeElement(r, element);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&order);
}

}  // namespace

SendResult SendOne(PFDO_DATA fdo, READER_ELEMENT* element) {
    CONTINUOUS_READER& r = fdo->reader;
    if (ReadFlag(&r.enabled) == 0 || ReadFlag(&r.stop) != 0) return SendResult::Refused;
    ResetReaderElement(element);
    element->sequence = r.sequencer.next();
    PIRP irp = element->irp;
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo->wdmDevice;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &element->urb;
    IoSetCompletionRoutine(irp, &WdmContReaderCompletionRoutine, element, TRUE, TRUE, TRUE);
    InterlockedIncrement(&r.outstanding);
    InterlockedExchange(&element->sendState, kElementBeingSent);
    CONTINUOUS_READER* const outer = t_sendingReader;
    t_sendingReader = &r;
    IoCallDriver(fdo->lowerDevice, irp);
    t_sendingReader = outer;
    // Whatever the call returned, the read is the completion routine's now:
    // a failure came back through it like any other.
    return SendResult::Sent;
}

void SendReadyElements(PFDO_DATA fdo) {
    CONTINUOUS_READER& r = fdo->reader;
    for (int sends = 0; r.readyCount > 0; ++sends) {
        if (sends == kSendBudget) {
            if (KeInsertQueueDpc(&r.resendDpc, nullptr, nullptr)) InterlockedIncrement(&r.resendPending);
            return;
        }
        READER_ELEMENT* element = ElementOf(ListRemoveHead(&r.readyList));
        --r.readyCount;
        if (SendOne(fdo, element) == SendResult::Refused) {
            ResetReaderElement(element);
            ListInsertTail(&r.freeList, &element->link);
            ++r.freeCount;
            return;
        }
    }
}

void ResendDeferredRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* fdo = static_cast<PFDO_DATA>(context);
    CONTINUOUS_READER& r = fdo->reader;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    SendReadyElements(fdo);
    KeReleaseInStackQueuedSpinLock(&list);
    InterlockedDecrement(&r.resendPending);  // the last touch of the reader
}

NTSTATUS WdmContReaderCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* element = static_cast<READER_ELEMENT*>(context);
    if (element == nullptr) return STATUS_MORE_PROCESSING_REQUIRED;
    PFDO_DATA fdo = element->fdo;
    CONTINUOUS_READER& r = fdo->reader;
    const bool insideOwnSend = t_sendingReader == &r;
    KLOCK_QUEUE_HANDLE list;
    if (insideOwnSend) {
        IncrementStatistic(&fdo->statisticsLock, &fdo->statistics, kStatInlineCompletions);
        if (!KeTestSpinLock(&r.listLock))
            IncrementStatistic(&fdo->statisticsLock, &fdo->statistics, kStatInlineLockHeld);
    } else {
        // Not always at DISPATCH_LEVEL: a pipe abort completes reads on the
        // aborting thread.
        KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    }
    InterlockedExchange(&element->sendState, kElementIdle);

    InterlockedDecrement(&r.outstanding);
    if (ReadFlag(&r.state) == kReaderRunning && r.freeCount == 0 && r.readyCount == 0)
        InterlockedExchange(&r.state, kReaderAllSent);

    const NTSTATUS status = irp->IoStatus.Status;
    const USBD_STATUS usbdStatus = element->urb.UrbHeader.Status;
    if (NT_SUCCESS(status) && usbdStatus == USBD_STATUS_SUCCESS) {
        const ULONG received = element->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        takeBackGood(fdo, element, received <= element->bufferLength ? received : element->bufferLength);
    } else {
        takeBackFailed(fdo, element, status, usbdStatus);
    }

    if (!insideOwnSend) {
        SendReadyElements(fdo);
        KeReleaseInStackQueuedSpinLock(&list);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace kx7bulk::reader_internal
