// What the sector storage's files share: the state's accessors, the
// limits from the capability record, the counters, and completing a
// request with its result record.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/sector/sector_storage.h"
#include "platform/kernel/spinlock.h"

namespace kx7bulk::sector {

inline SECTOR_STORAGE& storageOf(PFDO_DATA fdo) { return fdo->sectorStorage; }

// Interrupt time in milliseconds.
ULONGLONG NowMs();
bool Expired(ULONGLONG now, ULONGLONG start, ULONG timeoutMs);

// The largest sector number and length the device takes.
ULONG MaxSector(PFDO_DATA fdo);
ULONG MaxLength(PFDO_DATA fdo);

void Count(PFDO_DATA fdo, SectorCounter counter);

// An in-stack queued spin lock held for a scope.
class QueuedLockHold {
public:
    explicit QueuedLockHold(PKSPIN_LOCK lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
    ~QueuedLockHold() { KeReleaseInStackQueuedSpinLock(&handle_); }
    QueuedLockHold(const QueuedLockHold&) = delete;
    QueuedLockHold& operator=(const QueuedLockHold&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_;
};

// Takes a record its caller has unlinked out of the cancel routine's
// reach (under the direction's lock): true when the caller owns the
// request's completion with its own code; false when a cancel came first:
// the record is parked for the cancel routine, which completes it, and the
// caller leaves it alone.
bool OwnWrite(SECTOR_STORAGE& s, SECTOR_WRITE* write);
bool OwnRead(SECTOR_STORAGE& s, SECTOR_READ* read);

// Complete the request of a record the caller owns (unlinked, unmarked)
// and free the record. Counts the result, adds the log element.
void FinishWrite(PFDO_DATA fdo, SECTOR_WRITE* write, ULONG result);
void FinishRead(PFDO_DATA fdo, SECTOR_READ* read, ULONG result);

// Starts an owned record's request again from its queue (the retry count
// goes with it); on failure it is finished with the re-queue failure code.
void RequeueWrite(PFDO_DATA fdo, SECTOR_WRITE* write);
void RequeueRead(PFDO_DATA fdo, SECTOR_READ* read);

// Counts one failure of an owned-or-current record against the direction's
// retry parameter: true while another attempt is allowed.
bool RetryAllowed(PFDO_DATA fdo, ULONG* retries, bool write);

// The worker's steps (sector_requests.cpp): take the next write or read
// when none is current, and end or retry what has timed out.
NTSTATUS DequeueBulkFsDeviceWriteRequest(PFDO_DATA fdo);
NTSTATUS DequeueBulkFsDeviceReadRequest(PFDO_DATA fdo);
void CheckAndClearOutTimedOutRequests(PFDO_DATA fdo, ULONGLONG now);

// Unlinks the write of `request` / the write with `sector` (current first,
// then pending); under the write lock. Null when none.
SECTOR_WRITE* UnlinkWriteOfRequest(SECTOR_STORAGE& s, WDFREQUEST request);
SECTOR_WRITE* UnlinkWriteOfSector(SECTOR_STORAGE& s, ULONG sector);
// The cancel routines' search: the current or pending record of `request`,
// or one parked for them (under the direction's lock). Null when none.
SECTOR_READ* UnlinkReadOfRequest(SECTOR_STORAGE& s, WDFREQUEST request);
// Whether records still wait for their cancel routines.
bool CancelsOutstanding(SECTOR_STORAGE& s);

// Per-request log elements (only while verbose logging is on).
void LogWrite(PFDO_DATA fdo, ULONG tag, ULONG sector, ULONG length, ULONG written, USHORT deviceStatus, ULONG stage,
              ULONG retries, ULONG result);
void LogRead(PFDO_DATA fdo, ULONG tag, ULONG sector, ULONG length, ULONG received, ULONG stage, ULONG retries,
             ULONG result);
void ServiceAllQueuedBulkFsWriteLogEventElements(PFDO_DATA fdo);
void ServiceAllQueuedBulkFsReadLogEventElements(PFDO_DATA fdo);
void FreeLogElements(PFDO_DATA fdo);

// The device operations (sector_transfers.cpp). Each sends asynchronously
// and returns the send's status; the completion acts only while the token
// and stage still match.
NTSTATUS BulkFsDeviceSetBaseAddressForBulkWriteAsync(PFDO_DATA fdo, ULONG sector, ULONG length, ULONG token);
// `copy`: the data in pool (kSectorAsyncTag), owned by the operation from here.
NTSTATUS SendBulkFsDeviceBufferAsync(PFDO_DATA fdo, ULONG token, PUCHAR copy, ULONG length);
NTSTATUS BulkFsDeviceSetBaseAddressForReadAsync(PFDO_DATA fdo, ULONG sector, ULONG length, ULONG token);
// Cancels what is still in flight and waits until every completion ran.
void CancelAndWaitForDeviceOperations(PFDO_DATA fdo);

// Whether a direct block write holds `sector` (under the write lock).
bool DirectWriteHolds(SECTOR_STORAGE& s, ULONG sector, ULONGLONG now);
// An acknowledgement no queued write claimed: frees a direct write's hold.
void ReleaseDirectWrite(SECTOR_STORAGE& s, ULONG sector);

void WakeWorker(PFDO_DATA fdo);

}  // namespace kx7bulk::sector
