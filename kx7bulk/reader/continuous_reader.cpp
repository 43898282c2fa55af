// The reader's configuration, start, stop and the drain. Start, stop and the
// recovery hold the reader's control mutex (a recursive kernel mutex: the
// recovery stops and starts the reader while it holds it).
#include "kx7bulk/reader/continuous_reader.h"

#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/transport/bulk_pipes.h"
#include "kx7bulk/reader/reader_internal.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

using reader_internal::SendOne;
using reader_internal::SendReadyElements;
using reader_internal::SendResult;

// Negative means relative: delayMs(20) waits -200000 units of 100 ns.
inline constexpr LONGLONG kMillisecond = -10'000;  // relative, in 100 ns units
inline constexpr ULONG kProbeAttempts = 3;
inline constexpr LONGLONG kProbePauseMs = 20;
inline constexpr LONGLONG kStartSettleMs = 100;
inline constexpr LONGLONG kDrainStepMs = 50;
inline constexpr int kDrainSteps = 600;  // 30 s: a read the stack never gives back ends the wait

void delayMs(LONGLONG milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = milliseconds * kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Holds the reader's control mutex for one scope and releases it on every return path; the wait
// has no timeout.
class ControlLock {
public:
    explicit ControlLock(CONTINUOUS_READER& r) : r_(r) {
        KeWaitForSingleObject(&r_.controlMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~ControlLock() { KeReleaseMutex(&r_.controlMutex, FALSE); }
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    CONTINUOUS_READER& r_;
};

// Elements that leave the ring while the reader is being reset or drained
// go wherever the reader's state sends them (the free list, since nothing
// may be sent then); anomalies still count.
class ControlSink final : public reader::PacketOrderSink {
public:
    explicit ControlSink(PFDO_DATA fdo) : fdo_(fdo) {}
    // Runs with the list lock held, which is needed because it appends to freeList and changes
    // freeCount. The element first goes through the normal read-complete routine with the packet's
    // byte count, so the reader's state decides what happens to the data.
    void deliver(const reader::OrderedPacket& packet) override {
        auto* element = static_cast<READER_ELEMENT*>(packet.element);
        if (element == nullptr) return;
        reader_internal::EvtUsbBulkPipeReadComplete(fdo_->bulkInPipe, element->memory, packet.byteCount, fdo_);
        // An element leaving the ring no longer counts in `held`, so it must not be decremented
        // twice.
        if (element->heldInRing) {
            element->heldInRing = FALSE;
            InterlockedDecrement(&fdo_->reader.held);
        }
        ResetReaderElement(element);
        ListInsertTail(&fdo_->reader.freeList, &element->link);
        ++fdo_->reader.freeCount;
    }
    // During a reset or drain, only ResumeGood anomalies are queued for the log; all other types
    // are dropped.
    void anomaly(const reader::OrderAnomaly& anomaly) override {
        if (anomaly.type == reader::AnomalyType::ResumeGood) reader_internal::QueueOrderAnomaly(fdo_, anomaly);
    }

private:
    PFDO_DATA fdo_;
};

// Everything still held in the ring is delivered and its element parked
// (list lock held).
void flushRing(PFDO_DATA fdo) {
    // Lock order is listLock first, then orderLock, which matches InitContinuousReaderOrderParams.
    KLOCK_QUEUE_HANDLE order;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&fdo->reader.orderLock, &order);
    ControlSink sink(fdo);
    fdo->reader.order.flush(sink);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&order);
}

}  // namespace

// Empties the ordering ring through ControlSink, which parks any held elements, and restarts the
// sequencer, both under the list and order locks, so a start sees no slots from before.
void InitContinuousReaderOrderParams(PFDO_DATA fdo) {
    CONTINUOUS_READER& r = fdo->reader;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    KLOCK_QUEUE_HANDLE order;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&r.orderLock, &order);
    ControlSink sink(fdo);
    r.order.reset(sink);
    r.sequencer.reset();
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&order);
    // A start begins without a recovery mark: one left from before (its
    // recovery still waiting for the control mutex this start holds) would
    // park every read after its first packet. That recovery still runs and
    // finds the reader running.
    InterlockedExchange(&r.recoveryQueued, 0);
    KeReleaseInStackQueuedSpinLock(&list);
}

// Taking one snapshot under the list lock keeps freeCount and readyCount consistent with each
// other; the three interlocked values are read at the same moment.
READER_COUNTS ReaderCounts(PFDO_DATA fdo) {
    CONTINUOUS_READER& r = fdo->reader;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    READER_COUNTS counts{r.freeCount, r.readyCount, reader_internal::ReadFlag(&r.outstanding),
                         reader_internal::ReadFlag(&r.held), reader_internal::ReadFlag(&r.state)};
    KeReleaseInStackQueuedSpinLock(&list);
    return counts;
}

NTSTATUS AllocateWdmContReaderResources(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    // A compare-exchange from 1 to 1 acts as an atomic read, so a second call keeps the existing
    // elements.
    if (InterlockedCompareExchange(&r.resourcesAllocated, 1, 1) == 1) return STATUS_SUCCESS;
    // All elements are allocated before any is published. If element 3 fails, elements 0 to 2 are
    // freed, and the lists and counts stay as they were.
    READER_ELEMENT* made[kReaderElements] = {};
    for (ULONG slot = 0; slot < kReaderElements; ++slot) {
        made[slot] = AllocateWdmContReaderElem(fdo);
        if (made[slot] == nullptr) {
            for (ULONG i = 0; i < slot; ++i) FreeWdmContReaderElem(made[i]);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    for (ULONG slot = 0; slot < kReaderElements; ++slot) {
        r.elements[slot] = made[slot];
        ListInsertTail(&r.freeList, &made[slot]->link);
        ++r.freeCount;
    }
    InterlockedExchange(&r.state, kReaderIdle);
    InterlockedExchange(&r.resourcesAllocated, 1);
    KeReleaseInStackQueuedSpinLock(&list);
    return STATUS_SUCCESS;
}

// Frees only the elements it finds on the free and ready lists; the caller says whether the list
// lock is already held.
void FreeWdmContReaderResources(WDFDEVICE device, bool takeLock) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    READER_ELEMENT* taken[kReaderElements] = {};
    ULONG count = 0;
    KLOCK_QUEUE_HANDLE list;
    if (takeLock) KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    for (ListLink* head : {&r.freeList, &r.readyList}) {
        while (ListLink* link = ListRemoveHead(head)) {
            if (count < kReaderElements) taken[count++] = ElementOf(link);
        }
    }
    r.freeCount = r.readyCount = 0;
    ULONG remaining = 0;
    // Clears the array entry of each element taken here. Any entry left non-null is an element
    // still outstanding or held in the ring.
    for (READER_ELEMENT*& element : r.elements) {
        bool freed = false;
        for (ULONG i = 0; i < count; ++i) freed = freed || taken[i] == element;
        if (freed) element = nullptr;
        if (element != nullptr) ++remaining;
    }
    // The reader is marked unallocated only when no element remains anywhere, so a later allocate
    // call cannot duplicate elements that are still live.
    if (remaining == 0) {
        InterlockedExchange(&r.state, kReaderNone);
        InterlockedExchange(&r.resourcesAllocated, 0);
    }
    if (takeLock) KeReleaseInStackQueuedSpinLock(&list);
    // Freed outside the lock: the memory objects are deleted at the
    // caller's level.
    for (ULONG i = 0; i < count; ++i) FreeWdmContReaderElem(taken[i]);
}

NTSTATUS ConfigContReaderForBulkDevice(WDFDEVICE device, PFN_READ_COMPLETE_HOOK hook,
                                       PFN_READERS_FAILED readersFailed) {
    PFDO_DATA fdo = FdoGetData(device);
    const READER_CONFIGURATION& configuration = fdo->readerConfiguration;
    if (fdo->bulkInPipe == nullptr || fdo->bulkInMaxPacket == 0) return STATUS_INVALID_DEVICE_STATE;
    // A frame header plus the largest flash transfer must fit in one bulk-out packet: a header of
    // 8 and a transfer of 56 need a max packet of at least 64.
    if (fdo->bulkOutMaxPacket < configuration.frameHeaderLength + configuration.flashMaxTransfer)
        return STATUS_INVALID_DEVICE_STATE;
    if (configuration.answerLength == 0) return STATUS_INVALID_DEVICE_STATE;
    READER_PIPE_CONTEXT* pipeContext = ReaderPipeContext(fdo->bulkInPipe);
    // The pipe context is allocated once and then reused; each call only rebinds the device and
    // the two callbacks.
    if (pipeContext == nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, READER_PIPE_CONTEXT);
        PVOID context = nullptr;
        const NTSTATUS status = WdfObjectAllocateContext(fdo->bulkInPipe, &attributes, &context);
        if (!NT_SUCCESS(status)) return status;
        pipeContext = static_cast<READER_PIPE_CONTEXT*>(context);
    }
    pipeContext->device = device;
    fdo->reader.readCompleteHook = hook;
    fdo->reader.readersFailed = readersFailed;
    return AllocateWdmContReaderResources(device);
}

NTSTATUS SendDownAllFreeWdmContReaderBuffers(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    NTSTATUS status = STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    // Clearing stop and setting Running under the list lock ensures that reads completing during
    // these sends see a running reader.
    InterlockedExchange(&r.stop, 0);
    InterlockedExchange(&r.state, kReaderRunning);
    // The elements free now, each tried once: a refused send ends the loop
    // (the reader is disabled or stopping, so the others would be refused
    // too).
    for (LONG tries = r.freeCount; tries > 0; --tries) {
        READER_ELEMENT* element = ElementOf(ListRemoveHead(&r.freeList));
        if (element == nullptr) break;
        --r.freeCount;
        if (SendOne(fdo, element) == SendResult::Refused) {
            ListInsertTail(&r.freeList, &element->link);
            ++r.freeCount;
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    // Reads that completed inside these sends wait on the ready list.
    SendReadyElements(fdo);
    KeReleaseInStackQueuedSpinLock(&list);
    return status;
}

NTSTATUS BulkStartReader(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    if (!fdo->readerConfiguration.continuousReader) return STATUS_INVALID_DEVICE_REQUEST;
    InitContinuousReaderOrderParams(fdo);
    if (InterlockedCompareExchange(&r.resourcesAllocated, 1, 1) != 1) {
        InterlockedExchange(&r.running, 0);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // If the sends fail partway, the reads already sent are stopped and drained, so running stays
    // 0 with nothing outstanding.
    const NTSTATUS status = SendDownAllFreeWdmContReaderBuffers(device);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&r.running, 1);
    } else {
        InterlockedExchange(&r.running, 0);
        StopAndWaitForAllContReaderBuffersToReturn(device);
    }
    // The 100 ms pause happens whether or not the start succeeded.
    delayMs(kStartSettleMs);
    return status;
}

NTSTATUS RearmContinuousReader(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    ControlLock control(fdo->reader);
    // Re-enabling the reader fails when the stopping mark cannot be cleared. Holding the control
    // mutex keeps this from interleaving with a start, a stop or a recovery.
    if (!ClearBulkStopping(fdo)) return STATUS_DEVICE_NOT_READY;
    InterlockedExchange(&fdo->reader.enabled, 1);
    return STATUS_SUCCESS;
}

namespace {

// `fromRecovery`: the recovery's own restart, which spends its budget; any
// other start that sends the reads gives the budget back.
NTSTATUS startReader(WDFDEVICE device, bool allocateBuffers, bool fromRecovery) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    if (InterlockedCompareExchange(&fdo->usbConfigured, 1, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
    if (!fdo->readerConfiguration.continuousReader) return STATUS_SUCCESS;
    ControlLock control(r);
    NTSTATUS probeStatus = STATUS_UNSUCCESSFUL;
    bool answered = false;
    // Up to three probes, pausing 20 ms only between them, so a device that never answers costs 40
    // ms of pauses.
    for (ULONG attempt = 0; attempt < kProbeAttempts && !answered; ++attempt) {
        answered = reader_internal::ProbeDevice(fdo, &probeStatus);
        if (!answered && attempt + 1 < kProbeAttempts) delayMs(kProbePauseMs);
    }
    // A device that answers none of the probes is disabled, and a disabled reader marks the bulk
    // side as stopping.
    if (!answered) InterlockedExchange(&r.enabled, 0);
    if (reader_internal::ReadFlag(&r.enabled) == 0) SetBulkStopping(fdo);
    // A reader that is already running is not started again; the probe's status is returned
    // instead.
    if (reader_internal::ReadFlag(&r.running) != 0) return probeStatus;
    // Stopping returns success without sending any reads, so a disabled device does not fail the
    // caller's start.
    if (IsBulkStopping(fdo)) return STATUS_SUCCESS;
    if (allocateBuffers && !NT_SUCCESS(CreateReaderBuffers(device))) return STATUS_INSUFFICIENT_RESOURCES;
    // Only starts outside recovery reset the recovery restart count.
    if (!fromRecovery) InterlockedExchange(&r.recoveryRestarts, 0);
    return BulkStartReader(device);
}

}  // namespace

NTSTATUS StartContinuousReader(WDFDEVICE device, bool allocateBuffers) {
    return startReader(device, allocateBuffers, false);
}

NTSTATUS reader_internal::RestartReaderAfterRecovery(WDFDEVICE device) { return startReader(device, false, true); }

NTSTATUS StopAndWaitForAllContReaderBuffersToReturn(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    // Stopping and stop are set under the list lock, so no new send begins once the lock is
    // released.
    InterlockedExchange(&r.state, kReaderStopping);
    InterlockedExchange(&r.stop, 1);
    KeReleaseInStackQueuedSpinLock(&list);
    // A resend DPC taken off the queue will never run, so its pending count is dropped here for
    // it.
    if (KeRemoveQueueDpc(&r.resendDpc)) InterlockedDecrement(&r.resendPending);

    NTSTATUS abortStatus = AbortPipe(device, true);
    // Polls every 50 ms, aborting the pipe again at each step, until no read is outstanding and no
    // resend is pending, or 600 steps (30 s) have passed. The result is the status of the last
    // abort.
    for (int step = 0; step < kDrainSteps; ++step) {
        if (InterlockedCompareExchange(&r.outstanding, 0, 0) == 0 &&
            InterlockedCompareExchange(&r.resendPending, 0, 0) == 0)
            break;
        delayMs(kDrainStepMs);
        abortStatus = AbortPipe(device, true);
    }

    // Once the drain ends, elements still in the ring and on the ready list go back to the free
    // list, so the free count again covers every element that returned.
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    flushRing(fdo);
    while (ListLink* link = ListRemoveHead(&r.readyList)) {
        --r.readyCount;
        ListInsertTail(&r.freeList, link);
        ++r.freeCount;
    }
    KeReleaseInStackQueuedSpinLock(&list);

    // The pipe is reset only after every returned element is parked; only then does the state go
    // back to Idle.
    ResetPipe(device, true);
    KeAcquireInStackQueuedSpinLock(&r.listLock, &list);
    InterlockedExchange(&r.state, kReaderIdle);
    KeReleaseInStackQueuedSpinLock(&list);
    return abortStatus;
}

NTSTATUS BulkStopReader(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->readerConfiguration.continuousReader) return STATUS_INVALID_DEVICE_REQUEST;
    // Swapping running from 1 to 0 means only one of several concurrent callers stops and drains
    // the reader.
    if (InterlockedCompareExchange(&fdo->reader.running, 0, 1) == 1) StopAndWaitForAllContReaderBuffersToReturn(device);
    return STATUS_SUCCESS;
}

NTSTATUS StopContinuousReader(WDFDEVICE device, bool release) {
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    if (InterlockedCompareExchange(&fdo->usbConfigured, 1, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
    if (!fdo->readerConfiguration.continuousReader) return STATUS_SUCCESS;
    ControlLock control(r);
    NTSTATUS probeStatus;
    // A single probe decides: a device that does not answer is disabled and treated as a release.
    if (!reader_internal::ProbeDevice(fdo, &probeStatus)) InterlockedExchange(&r.enabled, 0);
    const bool releasing = release || reader_internal::ReadFlag(&r.enabled) == 0;
    // The stopping mark is set before the stop, so the stop leaves the reader stopping instead of
    // letting it restart.
    if (releasing) SetBulkStopping(fdo);
    NTSTATUS result = STATUS_SUCCESS;
    if (reader_internal::ReadFlag(&r.running) != 0) result = BulkStopReader(device);
    if (releasing) {
        // Buffers and elements are freed only on a release. An ordinary stop keeps them for the
        // next start.
        ReleaseReaderBuffers(device);
        FreeWdmContReaderResources(device, true);
    }
    // Records the outcome of the stop, which is STATUS_SUCCESS when the reader was not running.
    r.lastStopStatus = result;
    return result;
}

// Reports the running flag through an atomic read; it is 1 only after a start whose sends all
// succeeded.
NTSTATUS GetContinuousReaderStartState(WDFDEVICE device, ULONG* running) {
    if (running == nullptr) return STATUS_INVALID_PARAMETER;
    *running = ULONG(InterlockedCompareExchange(&FdoGetData(device)->reader.running, 0, 0));
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
