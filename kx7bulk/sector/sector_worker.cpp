// The sector storage's worker thread: it wakes on its event (new work, a
// stage moved) or its 2000 ms timer (time-outs, log lines), starts the
// device operations the current write and read are due for, and at its end
// completes everything outstanding and writes the statistics.
#include <cstring>

#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/sector/sector_internal.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/time.h"
#include "platform/wdf/queue.h"

namespace kx7bulk {

using namespace sector;

namespace {

inline constexpr ULONG kCancelWaitStepMs = 10;

void armTimer(SECTOR_STORAGE& s) {
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(s.checkPeriodMs) * 10'000;
    KeSetTimer(&s.timer, due, nullptr);
}

void trace(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, "qzhbulk", "sector storage thread: {} {:#x}", what,
               ULONG(status));
}

void setAccepting(SECTOR_STORAGE& s, LONG accepting) {
    QueuedLockHold hold(&s.acceptLock);
    InterlockedExchange(&s.accepting, accepting);
}

// Starts the write's next device operation when it is due for one.
void serviceWrite(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    (void)DequeueBulkFsDeviceWriteRequest(fdo);
    ULONG token = 0;
    ULONG sectorNumber = 0;
    ULONG length = 0;
    ULONG sent = 0;  // the stage the operation moves the write to
    PUCHAR copy = nullptr;
    {
        QueuedLockHold hold(&s.writeLock);
        SECTOR_WRITE* write = s.currentWrite;
        if (write == nullptr) return;
        if (write->stage == kWriteAddressToSend) {
            sent = kWriteAddressSent;
            write->stepTimeoutMs = kWriteAddressTimeoutMs;
        } else if (write->stage == kWriteDataToSend) {
            // The data goes out as a copy of its own: the record may end
            // (a cancel) while the transfer is in flight.
            copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, write->length, kSectorAsyncTag));
            if (copy == nullptr) return;  // tried again at the next wake; the time-outs bound it
            std::memcpy(copy, write->data, write->length);
            sent = kWriteDataSent;
            write->stepTimeoutMs = kWriteDataTimeoutMs;
            write->transferred = 0;
        } else {
            return;
        }
        // The stage moves before the send: a completion may run inside it.
        write->stepStart = NowMs();
        write->stage = sent;
        token = write->token;
        sectorNumber = write->sector;
        length = write->length;
    }
    const NTSTATUS status = sent == kWriteAddressSent
                                ? BulkFsDeviceSetBaseAddressForBulkWriteAsync(fdo, sectorNumber, length, token)
                                : SendBulkFsDeviceBufferAsync(fdo, token, copy, length);
    if (NT_SUCCESS(status)) return;
    trace("write operation not sent", status);
    QueuedLockHold hold(&s.writeLock);
    SECTOR_WRITE* write = s.currentWrite;
    if (write != nullptr && write->token == token && write->stage == sent) write->stage = sent - 1;
}

void serviceRead(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    (void)DequeueBulkFsDeviceReadRequest(fdo);
    ULONG token = 0;
    ULONG sectorNumber = 0;
    ULONG length = 0;
    {
        QueuedLockHold hold(&s.readLock);
        SECTOR_READ* read = s.currentRead;
        if (read == nullptr || read->stage != kReadAddressToSend) return;
        read->stepStart = NowMs();
        read->stepTimeoutMs = kReadAddressTimeoutMs;
        read->stage = kReadAddressSent;
        token = read->token;
        sectorNumber = read->sector;
        length = read->length;
    }
    const NTSTATUS status = BulkFsDeviceSetBaseAddressForReadAsync(fdo, sectorNumber, length, token);
    if (NT_SUCCESS(status)) return;
    trace("read request not sent", status);
    QueuedLockHold hold(&s.readLock);
    SECTOR_READ* read = s.currentRead;
    if (read != nullptr && read->token == token && read->stage == kReadAddressSent) read->stage = kReadAddressToSend;
}

void BulkFsRequestThread(PVOID context) {
    auto device = static_cast<WDFDEVICE>(context);
    PFDO_DATA fdo = FdoGetData(device);
    SECTOR_STORAGE& s = storageOf(fdo);
    PVOID objects[2] = {&s.event, &s.timer};
    for (;;) {
        const NTSTATUS woke =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        const bool byEvent = woke == STATUS_WAIT_0;
        if (!FdoFlagSet(fdo, FDO_FLAG_DEVICE_REACHABLE)) break;
        if (byEvent && InterlockedCompareExchange(&s.stop, 0, 0) != 0) break;
        SectorWorkerOnEvent(device);
        if (!byEvent) {
            SectorWorkerOnTick(device, NowMs());
            armTimer(s);
        }
    }
    KeCancelTimer(&s.timer);
    setAccepting(s, 0);
    CleanupAllPendingBulkFsRequests(device);
    // Operations still in flight belong to requests that have ended; their
    // completions must have run before the device's memory can go, and so
    // must the cancel routines the records parked for.
    CancelAndWaitForDeviceOperations(fdo);
    while (CancelsOutstanding(s)) {
        LARGE_INTEGER pause;
        pause.QuadPart = -LONGLONG(kCancelWaitStepMs) * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    // What the clean-up could not take out of a queue (one a leaving
    // device's power-down has paused) is cancelled there; then the queues
    // are started again for a later worker.
    WdfIoQueuePurgeSynchronously(fdo->sectorWriteQueue);
    WdfIoQueuePurgeSynchronously(fdo->sectorReadQueue);
    ServiceAllQueuedBulkFsWriteLogEventElements(fdo);
    ServiceAllQueuedBulkFsReadLogEventElements(fdo);
    WdfIoQueueStart(fdo->sectorWriteQueue);
    WdfIoQueueStart(fdo->sectorReadQueue);
    WriteBulkFsStatsToEventLog(device);
    trace("ended", STATUS_SUCCESS);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

void InitializeSectorStorage(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    KeInitializeSpinLock(&s.acceptLock);
    KeInitializeSpinLock(&s.writeLock);
    KeInitializeSpinLock(&s.readLock);
    KeInitializeSpinLock(&s.operationsLock);
    KeInitializeSpinLock(&s.logLock);
    ListInitialize(&s.pendingWrites);
    ListInitialize(&s.cancellingWrites);
    ListInitialize(&s.cancellingReads);
    ListInitialize(&s.operations);
    ListInitialize(&s.writeLog);
    ListInitialize(&s.readLog);
    KeInitializeEvent(&s.event, SynchronizationEvent, FALSE);
    KeInitializeTimerEx(&s.timer, SynchronizationTimer);
}

void SectorWorkerOnEvent(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    serviceWrite(fdo);
    serviceRead(fdo);
}

void SectorWorkerOnTick(WDFDEVICE device, ULONGLONG now) {
    PFDO_DATA fdo = FdoGetData(device);
    CheckAndClearOutTimedOutRequests(fdo, now);
    ServiceAllQueuedBulkFsWriteLogEventElements(fdo);
    ServiceAllQueuedBulkFsReadLogEventElements(fdo);
}

NTSTATUS CreateBulkFsRequestThread(WDFDEVICE device) {
    RunDownBulkFsRequestThread(device);
    PFDO_DATA fdo = FdoGetData(device);
    SECTOR_STORAGE& s = storageOf(fdo);
    InterlockedExchange(&s.stop, 0);
    s.checkPeriodMs = kCheckPeriodMs;
    KeInitializeTimerEx(&s.timer, SynchronizationTimer);
    KeInitializeEvent(&s.event, SynchronizationEvent, FALSE);
    s.seed = ULONG(KeQueryInterruptTime());
    fdo->cancelFileSectorRequests = &CancelFileSectorRequests;
    setAccepting(s, 1);

    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &BulkFsRequestThread, device);
    if (!NT_SUCCESS(status)) {
        setAccepting(s, 0);
        trace("not created", status);
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        // Without its object no run-down could wait for it: told to stop,
        // it ends at its first wake and is waited for here.
        trace("not referenced", status);
        InterlockedExchange(&s.stop, 1);
        KeSetEvent(&s.event, IO_NO_INCREMENT, FALSE);
        (void)ZwWaitForSingleObject(handle, FALSE, nullptr);
        ZwClose(handle);
        return status;
    }
    InterlockedExchangePointer(&s.thread, thread);
    ZwClose(handle);
    KeSetEvent(&s.event, IO_NO_INCREMENT, FALSE);
    armTimer(s);
    return STATUS_SUCCESS;
}

void RunDownBulkFsRequestThread(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    SECTOR_STORAGE& s = storageOf(fdo);
    PVOID thread = InterlockedExchangePointer(&s.thread, nullptr);
    if (thread == nullptr) return;
    InterlockedExchange(&s.stop, 1);
    KeSetEvent(&s.event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    KeCancelTimer(&s.timer);
    FreeLogElements(fdo);
}

void EvtWdfRequestCancelWriteSectorRequest(WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(SectorRequestContext(request)->device);
    SECTOR_STORAGE& s = storageOf(fdo);
    SECTOR_WRITE* write = nullptr;
    {
        QueuedLockHold hold(&s.writeLock);
        write = UnlinkWriteOfRequest(s, request);
    }
    // Not found: whoever unlinked it finds the request cancelled when it
    // unmarks it, and completes it.
    if (write == nullptr) return;
    FinishWrite(fdo, write, kResultWriteCancelled);
    WakeWorker(fdo);
}

void EvtWdfRequestCancelReadSectorRequest(WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(SectorRequestContext(request)->device);
    SECTOR_STORAGE& s = storageOf(fdo);
    SECTOR_READ* read = nullptr;
    {
        QueuedLockHold hold(&s.readLock);
        read = UnlinkReadOfRequest(s, request);
    }
    if (read == nullptr) return;
    FinishRead(fdo, read, kResultReadCancelled);
    WakeWorker(fdo);
}

}  // namespace kx7bulk
