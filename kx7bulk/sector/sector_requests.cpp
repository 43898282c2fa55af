// The sector requests' life on the driver's side: queueing, taking the next
// one (with its checks), re-queuing for a retry, the cancel routines, the
// time-outs, the clean-up at the worker's end and at file clean-up.
//
// Input and output share one system buffer: the request's fields and data
// are copied when it is taken, and the result record is written only when
// the request completes, so a re-queued request is read again unchanged.
#include <cstring>

#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/sector/sector_internal.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/time.h"
#include "platform/wdf/queue.h"

namespace kx7bulk {

using namespace sector;

namespace sector {

// Interrupt time counts 100-nanosecond units, so 25,000,000 becomes 2,500 ms.
ULONGLONG NowMs() { return KeQueryInterruptTime() / 10'000; }

// A `now` before `start` counts as not expired, so the unsigned difference never wraps. With start
// 1000 and timeout 500, 1499 has not expired and 1500 has.
bool Expired(ULONGLONG now, ULONGLONG start, ULONG timeoutMs) { return now >= start && now - start >= timeoutMs; }

// Zero without the extended capability record, so then only sector 0 passes the `> MaxSector`
// checks.
ULONG MaxSector(PFDO_DATA fdo) {
    const EXTENDED_DEVICE_CAPS* extended = fdo->caps.extendedCaps;
    return extended != nullptr ? extended->word144 : 0;
}

// Zero without the extended capability record, which fails every length check because a length
// must be at least 1. A block size of 32768 gives 16384, and 4096 stays 4096.
ULONG MaxLength(PFDO_DATA fdo) {
    const EXTENDED_DEVICE_CAPS* extended = fdo->caps.extendedCaps;
    const ULONG block = extended != nullptr ? extended->flashBlockSize : 0;
    // The receive buffer and the records hold no more.
    return block < kSectorDataBytes ? block : kSectorDataBytes;
}

void Count(PFDO_DATA fdo, SectorCounter counter) {
    // Any value from kSectorCounterCount up counts nothing; callers use it to mean there is no
    // counter.
    if (counter < kSectorCounterCount) InterlockedIncrement(&storageOf(fdo).counters[counter]);
}

// Done counts as a good write or a good read by direction. The memory code counts only for writes,
// because reads end a failed allocation as a failed start. kResultInProgress and unknown codes
// count nowhere.
SectorCounter CounterForResult(ULONG result, bool write) {
    switch (result) {
    case kResultDone: return write ? numSucWr : numGoodReads;
    case kResultWriteStepTimeout: return numTimeO;
    case kResultWriteCancelled: return numCanc;
    case kResultWriteNoMemory: return write ? numAllocF : kSectorCounterCount;
    case kResultWriteBadSector: return numBadWrSect;
    case kResultWriteBadLength: return numBadSecWrBLen;
    case kResultWriteShortTransfer: return numBadUrbRecBufLen;
    case kResultWriteDeviceLength: return numBadDevRecBufLen;
    case kResultWriteDataGone: return numBsRQWrF;
    case kResultWriteRequeueFailed: return numRQWrF;
    case kResultWriteDeviceStatus: return numBadDevRepF;
    case kResultWriteAddressFailed: return numChBwBadLen;
    case kResultWriteOverallTimeout: return numTimeOBW;
    case kResultWriteDuplicate: return numDupWrAdInQ;
    case kResultWriteTransferFailed: return numUrbFWr;
    case kResultWriteNotCancelable: return numWrNoCanMkCan;
    case kResultReadTimeout: return numReadTOUT;
    case kResultReadCancelled: return numReadCan;
    case kResultReadRequeueFailed: return numRQReadF;
    case kResultReadBadSector: return numBadSectorRead;
    case kResultReadBadLength: return numBadBufLenRead;
    case kResultReadNotCancelable: return numReadMkCanF;
    case kResultReadStartFailed: return numFailStartRead;
    default: return kSectorCounterCount;
    }
}

void WakeWorker(PFDO_DATA fdo) { KeSetEvent(&storageOf(fdo).event, IO_NO_INCREMENT, FALSE); }

// Called under the write lock. STATUS_CANCELLED from the unmark means the request's cancel routine
// has run or will run, so the record is parked on cancellingWrites, where UnlinkWriteOfRequest
// finds it. Any other status leaves the record with the caller.
bool OwnWrite(SECTOR_STORAGE& s, SECTOR_WRITE* write) {
    if (WdfRequestUnmarkCancelable(write->request) != STATUS_CANCELLED) return true;
    ListInsertTail(&s.cancellingWrites, &write->link);
    return false;
}

// The read side of OwnWrite, parking on cancellingReads under the read lock.
bool OwnRead(SECTOR_STORAGE& s, SECTOR_READ* read) {
    if (WdfRequestUnmarkCancelable(read->request) != STATUS_CANCELLED) return true;
    ListInsertTail(&s.cancellingReads, &read->link);
    return false;
}

// Counts before comparing. With a limit of 2 the first and second failures retry (1 and 2) and the
// third (3) ends the request; with 0 nothing is retried. The count stays raised when refused, so a
// request ended for want of retries reports limit+1.
bool RetryAllowed(PFDO_DATA fdo, ULONG* retries, bool write) {
    const ULONG limit = write ? fdo->parameters.bulkFsWriteRetries : fdo->parameters.bulkFsReadRetries;
    ++*retries;
    return *retries <= limit;
}

namespace {

// A snapshot of what the result record and the log line need, taken from the record or from the
// request's input, so that completion reads neither afterwards.
struct WriteFields {
    ULONG tag;
    ULONG sector;
    ULONG length;
    ULONG written;
    USHORT deviceStatus;
    ULONG stage;
    ULONG retries;
};

// Builds the record on the stack and copies it whole into the output, which shares its buffer with
// the input. The request always completes with STATUS_SUCCESS and 24 bytes of information; the
// outcome is carried in `result`, which is also counted and logged.
void completeWrite(PFDO_DATA fdo, WDFREQUEST request, PVOID output, const WriteFields& f, ULONG result) {
    SECTOR_WRITE_RESULT record{};
    record.tag = f.tag;
    record.sector = f.sector;
    record.length = f.length;
    record.written = f.written;
    record.deviceStatus = f.deviceStatus;
    record.result = result;
    std::memcpy(output, &record, sizeof(record));
    Count(fdo, CounterForResult(result, true));
    LogWrite(fdo, f.tag, f.sector, f.length, f.written, f.deviceStatus, f.stage, f.retries, result);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(record));
}

struct ReadFields {
    ULONG tag;
    ULONG sector;
    ULONG length;
    ULONG stage;
    ULONG retries;
};

// Fills the result directly in the shared buffer. The sector's data is copied only for kResultDone
// with a record; its length never exceeds MaxLength, at most 16384, so it fits data[].
void completeRead(PFDO_DATA fdo, WDFREQUEST request, PVOID output, const ReadFields& f, ULONG result,
                  const SECTOR_READ* data) {
    auto* record = static_cast<SECTOR_READ_RESULT*>(output);
    // Written field by field: the record is 16 KB and lives in the
    // request's buffer.
    record->tag = f.tag;
    record->sector = f.sector;
    // The buffer still holds the request's input and whatever the system
    // buffer held: only the sector's data goes back, zeros after it.
    std::memset(record->data, 0, sizeof(record->data));
    if (data != nullptr && result == kResultDone) std::memcpy(record->data, data->buffer, data->length);
    record->length = f.length;
    // The bytes actually received, also for a failed read that had a record; zero for a request
    // that never got one.
    record->received = data != nullptr ? data->received : 0;
    record->reserved = 0;
    record->padding = 0;
    record->result = result;
    Count(fdo, CounterForResult(result, false));
    LogRead(fdo, f.tag, f.sector, f.length, data != nullptr ? data->received : 0, f.stage, f.retries, result);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(SECTOR_READ_RESULT));
}

// The data pointer may be null, which RequeueWrite checks for. The record and its data carry
// different pool tags.
void freeWrite(SECTOR_WRITE* write) {
    if (write->data != nullptr) ExFreePoolWithTag(write->data, kSectorDataTag);
    ExFreePoolWithTag(write, kSectorPoolTag);
}

void freeRead(SECTOR_READ* read) { ExFreePoolWithTag(read, kSectorPoolTag); }

SECTOR_REQUEST_CONTEXT* contextOf(WDFREQUEST request) { return SectorRequestContext(request); }

// A queued request that will not be served: cancelled on its queue, or
// left there when the worker ends. Its record echoes what it asked for.
void completeQueuedWrite(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, kWriteRequestBytes, &input, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, kWriteResultBytes, &output, nullptr);
    // Buffers smaller than the records complete the request with STATUS_CANCELLED and no record,
    // counter or log line.
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    const auto* in = static_cast<const SECTOR_WRITE_REQUEST*>(input);
    const SECTOR_REQUEST_CONTEXT* context = contextOf(request);
    // Nothing was sent for this attempt, so written, device status and stage are zero. The retry
    // count is what an earlier re-queue stored in the context, or 0.
    const WriteFields fields{in->tag, in->sector, in->length, 0, 0, 0, context != nullptr ? context->retries : 0};
    completeWrite(fdo, request, output, fields, kResultWriteCancelled);
}

// The read side of completeQueuedWrite: no data, and a received count of zero.
void completeQueuedRead(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, kReadRequestBytes, &input, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, kReadResultBytes, &output, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    const auto* in = static_cast<const SECTOR_READ_REQUEST*>(input);
    const SECTOR_REQUEST_CONTEXT* context = contextOf(request);
    const ReadFields fields{in->tag, in->sector, in->length, 0, context != nullptr ? context->retries : 0};
    completeRead(fdo, request, output, fields, kResultReadCancelled, nullptr);
}

// Accepts a request into the write or read queue, chosen by the pointer to member. It needs the
// extended capability record with the sector service on, plus a context for the retry count. The
// forward happens under the accept lock with the same `accepting` check that requeue uses.
NTSTATUS queueRequest(WDFDEVICE device, WDFREQUEST request, WDFQUEUE FDO_DATA::*queue, SectorCounter accepted,
                      SectorCounter failed) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo->caps.extendedCaps == nullptr || fdo->caps.extendedCaps->bulkFsService == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    SECTOR_STORAGE& s = storageOf(fdo);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SECTOR_REQUEST_CONTEXT);
    PVOID context = nullptr;
    NTSTATUS status = WdfObjectAllocateContext(request, &attributes, &context);
    if (!NT_SUCCESS(status)) {
        Count(fdo, failed);
        return status;
    }
    static_cast<SECTOR_REQUEST_CONTEXT*>(context)->device = device;
    static_cast<SECTOR_REQUEST_CONTEXT*>(context)->retries = 0;
    {
        QueuedLockHold hold(&s.acceptLock);
        // A stopped worker refuses the request without counting a failure.
        if (InterlockedCompareExchange(&s.accepting, 0, 0) == 0) return STATUS_INVALID_DEVICE_REQUEST;
        status = WdfRequestForwardToIoQueue(request, fdo->*queue);
    }
    if (!NT_SUCCESS(status)) {
        Count(fdo, failed);
        return status;
    }
    // Counted, and the worker woken, only once the queue holds the request.
    Count(fdo, accepted);
    WakeWorker(fdo);
    return STATUS_SUCCESS;
}

// The current write or a pending one with this sector (under the write
// lock).
bool sectorBusy(SECTOR_STORAGE& s, ULONG sector) {
    // A linear search of the pending list; the caller holds the write lock.
    if (s.currentWrite != nullptr && s.currentWrite->sector == sector) return true;
    for (ListLink* l = s.pendingWrites.next; l != &s.pendingWrites; l = l->next)
        if (reinterpret_cast<SECTOR_WRITE*>(l)->sector == sector) return true;
    return false;
}

}  // namespace

// Snapshots the fields before completing, then frees the record and its data. The caller must own
// the request, unlinked and unmarked.
void FinishWrite(PFDO_DATA fdo, SECTOR_WRITE* write, ULONG result) {
    const WriteFields fields{write->tag,          write->sector, write->length, write->written,
                             write->deviceStatus, write->stage,  write->retries};
    completeWrite(fdo, write->request, write->output, fields, result);
    freeWrite(write);
}

void FinishRead(PFDO_DATA fdo, SECTOR_READ* read, ULONG result) {
    const ReadFields fields{read->tag, read->sector, read->length, read->stage, read->retries};
    completeRead(fdo, read->request, read->output, fields, result, read);
    freeRead(read);
}

namespace {

// Back into its queue while the worker still serves it (under the lock its
// end takes, so nothing goes back after the end has emptied the queues):
// STATUS_CANCELLED once the worker has stopped.
NTSTATUS requeue(PFDO_DATA fdo, WDFREQUEST request) {
    SECTOR_STORAGE& s = storageOf(fdo);
    QueuedLockHold hold(&s.acceptLock);
    // Callers map this status to their cancelled result code; any other failure becomes a re-queue
    // failure.
    if (InterlockedCompareExchange(&s.accepting, 0, 0) == 0) return STATUS_CANCELLED;
    return WdfRequestRequeue(request);
}

}  // namespace

void RequeueWrite(PFDO_DATA fdo, SECTOR_WRITE* write) {
    // A record whose data is gone cannot be sent again.
    if (write->data == nullptr) {
        FinishWrite(fdo, write, kResultWriteDataGone);
        return;
    }
    // The retry count travels in the request's context, and the next take reads it back into a new
    // record. The data is copied again from the unchanged input, so this record and its copy can
    // go.
    contextOf(write->request)->retries = write->retries;
    const NTSTATUS status = requeue(fdo, write->request);
    if (!NT_SUCCESS(status)) {
        FinishWrite(fdo, write, status == STATUS_CANCELLED ? kResultWriteCancelled : kResultWriteRequeueFailed);
        return;
    }
    // The queue has the request now (a cancel may already be completing it).
    freeWrite(write);
    WakeWorker(fdo);
}

// Reads keep no copy of data, so a re-queue needs only the retry count and the queue.
void RequeueRead(PFDO_DATA fdo, SECTOR_READ* read) {
    contextOf(read->request)->retries = read->retries;
    const NTSTATUS status = requeue(fdo, read->request);
    if (!NT_SUCCESS(status)) {
        FinishRead(fdo, read, status == STATUS_CANCELLED ? kResultReadCancelled : kResultReadRequeueFailed);
        return;
    }
    freeRead(read);
    WakeWorker(fdo);
}

// Called under the write lock. Searches the current write, then the pending list (keeping
// pendingCount in step), then the records parked for cancel routines, and unlinks the first match.
SECTOR_WRITE* UnlinkWriteOfRequest(SECTOR_STORAGE& s, WDFREQUEST request) {
    if (s.currentWrite != nullptr && s.currentWrite->request == request) {
        SECTOR_WRITE* write = s.currentWrite;
        s.currentWrite = nullptr;
        return write;
    }
    for (ListLink* l = s.pendingWrites.next; l != &s.pendingWrites; l = l->next) {
        auto* write = reinterpret_cast<SECTOR_WRITE*>(l);
        if (write->request == request) {
            ListRemove(l);
            --s.pendingCount;
            return write;
        }
    }
    for (ListLink* l = s.cancellingWrites.next; l != &s.cancellingWrites; l = l->next) {
        auto* write = reinterpret_cast<SECTOR_WRITE*>(l);
        if (write->request == request) {
            ListRemove(l);
            return write;
        }
    }
    return nullptr;
}

// Takes the write lock and then the read lock, one after the other and never together, so the
// answer joins two moments.
bool CancelsOutstanding(SECTOR_STORAGE& s) {
    bool writes = false;
    {
        QueuedLockHold hold(&s.writeLock);
        writes = !ListIsEmpty(&s.cancellingWrites);
    }
    QueuedLockHold hold(&s.readLock);
    return writes || !ListIsEmpty(&s.cancellingReads);
}

// Reads have no pending list, so only the current read and the parked ones are searched.
SECTOR_READ* UnlinkReadOfRequest(SECTOR_STORAGE& s, WDFREQUEST request) {
    if (s.currentRead != nullptr && s.currentRead->request == request) {
        SECTOR_READ* read = s.currentRead;
        s.currentRead = nullptr;
        return read;
    }
    for (ListLink* l = s.cancellingReads.next; l != &s.cancellingReads; l = l->next) {
        auto* read = reinterpret_cast<SECTOR_READ*>(l);
        if (read->request == request) {
            ListRemove(l);
            return read;
        }
    }
    return nullptr;
}

// Parked records are not searched, since they belong to their cancel routines. A pending write
// matches whatever its stage, and the first in list order is taken.
SECTOR_WRITE* UnlinkWriteOfSector(SECTOR_STORAGE& s, ULONG sector) {
    // The current write only once its data went: an acknowledgement before
    // that belongs to an earlier attempt.
    if (s.currentWrite != nullptr && s.currentWrite->sector == sector && s.currentWrite->stage >= kWriteDataSent) {
        SECTOR_WRITE* write = s.currentWrite;
        s.currentWrite = nullptr;
        return write;
    }
    for (ListLink* l = s.pendingWrites.next; l != &s.pendingWrites; l = l->next) {
        auto* write = reinterpret_cast<SECTOR_WRITE*>(l);
        if (write->sector == sector) {
            ListRemove(l);
            --s.pendingCount;
            return write;
        }
    }
    return nullptr;
}

// Takes the next write when none is current; its checks complete it at once.
NTSTATUS DequeueBulkFsDeviceWriteRequest(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    {
        QueuedLockHold hold(&s.writeLock);
        // No new write is taken while one is current.
        if (s.currentWrite != nullptr) return STATUS_SUCCESS;
    }
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfIoQueueRetrieveNextRequest(fdo->sectorWriteQueue, &request);
    // An empty queue returns the retrieve's failure status.
    if (!NT_SUCCESS(status)) return status;
    PVOID input = nullptr;
    PVOID output = nullptr;
    status = WdfRequestRetrieveInputBuffer(request, kWriteRequestBytes, &input, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, kWriteResultBytes, &output, nullptr);
    // Buffers too small for the records complete the request with the retrieve's status, with no
    // record and no counter.
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return status;
    }
    const auto* in = static_cast<const SECTOR_WRITE_REQUEST*>(input);
    const SECTOR_REQUEST_CONTEXT* context = contextOf(request);
    WriteFields fields{in->tag, in->sector, in->length, 0, 0, 0, context != nullptr ? context->retries : 0};
    const ULONGLONG now = NowMs();

    // The checks run in this order, so one refusal wins. A sector above MaxSector that is also
    // busy ends as kResultWriteBadSector, and a busy sector with a bad length ends as
    // kResultWriteDuplicate.
    ULONG refusal = 0;
    {
        QueuedLockHold hold(&s.writeLock);
        if (fields.sector > MaxSector(fdo)) {
            refusal = kResultWriteBadSector;
        } else if (sectorBusy(s, fields.sector)) {
            refusal = kResultWriteDuplicate;
        } else if (fields.length == 0 || fields.length > MaxLength(fdo)) {
            refusal = kResultWriteBadLength;
        } else if (DirectWriteHolds(s, fields.sector, now)) {
            // A direct write's acknowledgement for this sector is still to
            // come: the request waits at the head of its queue, and the
            // acknowledgement (or the hold's end) wakes the worker.
            refusal = kResultInProgress;
        }
    }
    // The waiting request goes back to its queue and the call reports success; only a failed
    // re-queue completes it.
    if (refusal == kResultInProgress) {
        if (!NT_SUCCESS(WdfRequestRequeue(request))) completeWrite(fdo, request, output, fields, kResultWriteRequeueFailed);
        return STATUS_SUCCESS;
    }
    // The request is already completed with its record; the status only tells the caller it was
    // refused.
    if (refusal != 0) {
        completeWrite(fdo, request, output, fields, refusal);
        return STATUS_INVALID_PARAMETER;
    }

    // The record and the data copy are allocated separately. Either failing ends the request as
    // kResultWriteNoMemory, with nothing left allocated.
    auto* write = static_cast<SECTOR_WRITE*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SECTOR_WRITE), kSectorPoolTag));
    PUCHAR data = write != nullptr
                      ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, fields.length, kSectorDataTag))
                      : nullptr;
    if (data == nullptr) {
        if (write != nullptr) ExFreePoolWithTag(write, kSectorPoolTag);
        completeWrite(fdo, request, output, fields, kResultWriteNoMemory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(write, 0, sizeof(*write));
    ListInitialize(&write->link);
    // The checks above bound the length to MaxLength, at most 16384, so the copy stays inside the
    // request's data field.
    std::memcpy(data, in->data, fields.length);
    write->data = data;
    write->keptValue = in->keptValue;
    write->tag = fields.tag;
    write->sector = fields.sector;
    write->length = fields.length;
    write->output = output;
    write->request = request;
    write->file = WdfRequestGetFileObject(request);
    write->retries = fields.retries;
    // The first step is sending the address, and both timers start now.
    write->stage = kWriteAddressToSend;
    write->stepStart = now;
    write->stepTimeoutMs = kWriteAddressTimeoutMs;
    write->overallStart = now;
    write->overallTimeoutMs = kWriteOverallTimeoutMs;

    NTSTATUS marked;
    {
        // Current before cancelable, so a cancel routine that runs at once
        // finds the record.
        QueuedLockHold hold(&s.writeLock);
        // The seed is shared with reads, which also take the write lock to draw from it.
        // Completions of the device operations act only while the token matches, so a token drawn
        // per attempt sets earlier attempts apart.
        write->token = RtlRandomEx(&s.seed);
        s.currentWrite = write;
        marked = WdfRequestMarkCancelableEx(request, &EvtWdfRequestCancelWriteSectorRequest);
        // A failed mark undoes the current write under the same lock, before anything else can
        // unlink it.
        if (!NT_SUCCESS(marked)) s.currentWrite = nullptr;
    }
    if (!NT_SUCCESS(marked)) {
        // STATUS_CANCELLED from the mark means the request was already cancelled. Either way the
        // record is freed and the request completed with a result record.
        FinishWrite(fdo, write, marked == STATUS_CANCELLED ? kResultWriteCancelled : kResultWriteNotCancelable);
        return marked;
    }
    return STATUS_SUCCESS;
}

// The read side of the take. There is no duplicate check and no direct-write hold, since data
// packets are matched only against the current read.
NTSTATUS DequeueBulkFsDeviceReadRequest(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    {
        QueuedLockHold hold(&s.readLock);
        if (s.currentRead != nullptr) return STATUS_SUCCESS;
    }
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfIoQueueRetrieveNextRequest(fdo->sectorReadQueue, &request);
    if (!NT_SUCCESS(status)) return status;
    PVOID input = nullptr;
    PVOID output = nullptr;
    status = WdfRequestRetrieveInputBuffer(request, kReadRequestBytes, &input, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, kReadResultBytes, &output, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return status;
    }
    const auto* in = static_cast<const SECTOR_READ_REQUEST*>(input);
    const SECTOR_REQUEST_CONTEXT* context = contextOf(request);
    const ReadFields fields{in->tag, in->sector, in->length, 0, context != nullptr ? context->retries : 0};
    // Copied before any completion, which overwrites the shared buffer from offset 8 (the
    // request's keptValue sits at offset 16).
    const ULONG keptValue = in->keptValue;
    ULONG refusal = 0;
    if (fields.sector > MaxSector(fdo)) refusal = kResultReadBadSector;
    else if (fields.length == 0 || fields.length > MaxLength(fdo)) refusal = kResultReadBadLength;
    if (refusal != 0) {
        completeRead(fdo, request, output, fields, refusal, nullptr);
        return STATUS_INVALID_PARAMETER;
    }
    auto* read = static_cast<SECTOR_READ*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SECTOR_READ), kSectorPoolTag));
    if (read == nullptr) {
        // The read's codes have none for memory: it ends as a failed start.
        completeRead(fdo, request, output, fields, kResultReadStartFailed, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(read, 0, sizeof(*read));
    ListInitialize(&read->link);
    read->tag = fields.tag;
    read->sector = fields.sector;
    read->length = fields.length;
    read->keptValue = keptValue;
    read->output = output;
    read->request = request;
    read->file = WdfRequestGetFileObject(request);
    read->retries = fields.retries;
    read->stage = kReadAddressToSend;
    read->stepStart = NowMs();
    read->stepTimeoutMs = kReadAddressTimeoutMs;
    NTSTATUS marked;
    {
        // The read lock is taken first, and the write lock is taken inside it only for the shared
        // seed.
        QueuedLockHold hold(&s.readLock);
        {
            QueuedLockHold seed(&s.writeLock);
            read->token = RtlRandomEx(&s.seed);
        }
        s.currentRead = read;
        marked = WdfRequestMarkCancelableEx(request, &EvtWdfRequestCancelReadSectorRequest);
        // As for writes, a failed mark is undone under the same lock.
        if (!NT_SUCCESS(marked)) s.currentRead = nullptr;
    }
    if (!NT_SUCCESS(marked)) {
        FinishRead(fdo, read, marked == STATUS_CANCELLED ? kResultReadCancelled : kResultReadNotCancelable);
        return marked;
    }
    return STATUS_SUCCESS;
}

// The write a tick found timed out, or a record a clean-up took: what it
// becomes once unlinked.
namespace {

// Cancelled: parked for the request's cancel routine.
enum class Outcome { Cancelled, Retry, Finish };

// A write unlinked under the lock, with what settle does with it once the lock is released.
struct TakenWrite {
    SECTOR_WRITE* write;
    Outcome outcome;
    ULONG result;
};

// Cancelled records are left parked for their cancel routines.
void settle(PFDO_DATA fdo, const TakenWrite& taken) {
    switch (taken.outcome) {
    case Outcome::Cancelled: break;
    case Outcome::Retry: RequeueWrite(fdo, taken.write); break;
    case Outcome::Finish: FinishWrite(fdo, taken.write, taken.result); break;
    }
}

// Called under the write lock, since OwnWrite may park the record. The retry limit is tried first.
// Only when it is spent does the result tell an overall time-out from a step time-out, and overall
// wins when both have expired.
TakenWrite timedOutWrite(PFDO_DATA fdo, SECTOR_WRITE* write, ULONGLONG now) {
    if (!OwnWrite(storageOf(fdo), write)) return {write, Outcome::Cancelled, 0};
    const bool overall = Expired(now, write->overallStart, write->overallTimeoutMs);
    if (RetryAllowed(fdo, &write->retries, true)) return {write, Outcome::Retry, 0};
    return {write, Outcome::Finish, overall ? kResultWriteOverallTimeout : kResultWriteStepTimeout};
}

// Either the current step's timer or the whole write's timer.
bool writeExpired(const SECTOR_WRITE& write, ULONGLONG now) {
    return Expired(now, write.stepStart, write.stepTimeoutMs) ||
           Expired(now, write.overallStart, write.overallTimeoutMs);
}

}  // namespace

// Collects expired writes under the write lock in batches of at most 32, settles them outside it,
// and repeats while a batch fills. With 40 expired pending writes and an expired current one, the
// first pass takes 32; the second takes the other 8 and the current write.
void CheckAndClearOutTimedOutRequests(PFDO_DATA fdo, ULONGLONG now) {
    SECTOR_STORAGE& s = storageOf(fdo);
    // At most every pending write and the current one; settled outside the
    // lock (completion and re-queue call into the framework).
    constexpr ULONG kBatch = 32;
    for (;;) {
        TakenWrite taken[kBatch];
        ULONG n = 0;
        bool more = false;
        {
            QueuedLockHold hold(&s.writeLock);
            for (ListLink* l = s.pendingWrites.next; l != &s.pendingWrites;) {
                auto* write = reinterpret_cast<SECTOR_WRITE*>(l);
                // Advanced before the element may be unlinked.
                l = l->next;
                if (!writeExpired(*write, now)) continue;
                if (n == kBatch) {
                    more = true;
                    break;
                }
                ListRemove(&write->link);
                --s.pendingCount;
                taken[n++] = timedOutWrite(fdo, write, now);
            }
            // The current write is checked only when the pending scan has not filled the batch; a
            // full batch leaves it for the next pass.
            if (!more && s.currentWrite != nullptr && writeExpired(*s.currentWrite, now)) {
                if (n < kBatch) {
                    SECTOR_WRITE* write = s.currentWrite;
                    s.currentWrite = nullptr;
                    taken[n++] = timedOutWrite(fdo, write, now);
                } else {
                    more = true;
                }
            }
        }
        for (ULONG i = 0; i < n; ++i) settle(fdo, taken[i]);
        if (!more) break;
    }

    // Reads have only a step timer, and only the current read can expire.
    SECTOR_READ* read = nullptr;
    Outcome outcome = Outcome::Finish;
    {
        QueuedLockHold hold(&s.readLock);
        SECTOR_READ* current = s.currentRead;
        if (current != nullptr && Expired(now, current->stepStart, current->stepTimeoutMs)) {
            s.currentRead = nullptr;
            read = current;
            // A parked read is left to its cancel routine. An owned one retries while the limit
            // allows, and otherwise ends as a time-out.
            if (!OwnRead(s, read)) outcome = Outcome::Cancelled;
            else if (RetryAllowed(fdo, &read->retries, false)) outcome = Outcome::Retry;
        }
    }
    if (read == nullptr) return;
    if (outcome == Outcome::Cancelled) return;
    if (outcome == Outcome::Retry) RequeueRead(fdo, read);
    else FinishRead(fdo, read, kResultReadTimeout);
}

namespace {

// Unlinks every write (of `file`, or all) and the current read (likewise),
// and completes them as cancelled.
void cancelRecords(PFDO_DATA fdo, WDFFILEOBJECT file, bool all) {
    // Takes one matching write per hold of the write lock and finishes it outside the lock,
    // repeating until none matches; the current write is tried before the pending ones. Then it
    // takes the current read, if it matches.
    SECTOR_STORAGE& s = storageOf(fdo);
    for (;;) {
        SECTOR_WRITE* write = nullptr;
        bool owned = false;
        {
            QueuedLockHold hold(&s.writeLock);
            if (s.currentWrite != nullptr && (all || s.currentWrite->file == file)) {
                write = s.currentWrite;
                s.currentWrite = nullptr;
            } else {
                for (ListLink* l = s.pendingWrites.next; l != &s.pendingWrites; l = l->next) {
                    auto* pending = reinterpret_cast<SECTOR_WRITE*>(l);
                    if (all || pending->file == file) {
                        ListRemove(l);
                        --s.pendingCount;
                        write = pending;
                        break;
                    }
                }
            }
            if (write != nullptr) owned = OwnWrite(s, write);
        }
        if (write == nullptr) break;
        // Not owned: its cancel routine completes it, with the same code.
        if (owned) FinishWrite(fdo, write, kResultWriteCancelled);
    }
    SECTOR_READ* read = nullptr;
    {
        QueuedLockHold hold(&s.readLock);
        if (s.currentRead != nullptr && (all || s.currentRead->file == file)) {
            read = s.currentRead;
            s.currentRead = nullptr;
            // A read whose cancel routine came first stays parked and is completed there.
            if (!OwnRead(s, read)) read = nullptr;
        }
    }
    if (read != nullptr) FinishRead(fdo, read, kResultReadCancelled);
}

// Completes each request left in `queue`, or only those of `file`, with a cancelled record, until
// the retrieve fails.
void drainQueue(PFDO_DATA fdo, WDFQUEUE queue, WDFFILEOBJECT file, bool all, bool write) {
    if (queue == nullptr) return;
    WDFREQUEST request = nullptr;
    while (NT_SUCCESS(all ? WdfIoQueueRetrieveNextRequest(queue, &request)
                          : WdfIoQueueRetrieveRequestByFileObject(queue, file, &request))) {
        if (write) completeQueuedWrite(fdo, request);
        else completeQueuedRead(fdo, request);
    }
}

}  // namespace

}  // namespace sector

void CleanupAllPendingBulkFsRequests(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // Nothing serves the queues once the worker has gone: what waits there
    // ends now too, with its record. The queues first: while a current
    // request is out, a leaving device's power-down waits for it, so the
    // queues can still be emptied (a queue paused for power cannot).
    sector::drainQueue(fdo, fdo->sectorWriteQueue, nullptr, true, true);
    sector::drainQueue(fdo, fdo->sectorReadQueue, nullptr, true, false);
    // Then come the records the worker held, current and pending.
    sector::cancelRecords(fdo, nullptr, true);
}

// The same clean-up, limited to one file's requests: its queued requests first, then its records.
void CancelFileSectorRequests(WDFDEVICE device, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    sector::drainQueue(fdo, fdo->sectorWriteQueue, file, false, true);
    sector::drainQueue(fdo, fdo->sectorReadQueue, file, false, false);
    sector::cancelRecords(fdo, file, false);
}

NTSTATUS QueueBulkFsWriteRequest(WDFDEVICE device, WDFREQUEST request) {
    // Accepted writes count in numQueuedWr and failures to queue in numWrQF.
    return sector::queueRequest(device, request, &FDO_DATA::sectorWriteQueue, numQueuedWr, numWrQF);
}

NTSTATUS QueueBulkFsReadRequest(WDFDEVICE device, WDFREQUEST request) {
    // Read queueing failures have no counter of their own.
    return sector::queueRequest(device, request, &FDO_DATA::sectorReadQueue, numQReadRequests, kSectorCounterCount);
}

// A request cancelled while still in its queue completes with a cancelled record that echoes its
// input.
void BulkFsWriteRequestCancelOnQueue(WDFQUEUE queue, WDFREQUEST request) {
    sector::completeQueuedWrite(FdoGetData(WdfIoQueueGetDevice(queue)), request);
}

void BulkFsReadRequestCancelOnQueue(WDFQUEUE queue, WDFREQUEST request) {
    sector::completeQueuedRead(FdoGetData(WdfIoQueueGetDevice(queue)), request);
}

}  // namespace kx7bulk
