// The sector storage of the products with bulkFsService (code 31):
// applications queue one-sector reads and writes; a worker thread takes at
// most one current read and one current write at a time, drives each
// through the device protocol (sector_transfers.cpp), watches step and
// overall time-outs on a 2000 ms tick, retries, and completes every request
// with a result record (sector_records.h).
//
// Ownership: a request's record (current write, pending write, current
// read) is owned by whoever unlinks it under the direction's lock — the
// worker, a completion routine, the packet hook or the request's cancel
// routine. The owner unmarks the request cancelable; when that reports
// STATUS_CANCELLED the cancel routine has been called or is about to be,
// and the request may not be completed before it runs: the owner parks the
// record on the direction's cancelling list, where the cancel routine finds
// it and completes it as cancelled. Every request completes exactly once.
//
// A request's retry count lives in its request context, so it survives the
// re-queues a retry makes: every failure path (address, data transfer,
// acknowledgement, time-out) counts one, and a request ends when the count
// exceeds the direction's retry parameter.
#pragma once

#include "kx7bulk/support/intrusive_list.h"
#include "kx7bulk/sector/sector_records.h"
#include "platform/kernel/event.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/timer.h"
#include "platform/wdf/request.h"
#include "platform/wdf/types.h"
#include "platform/wdf/usb_types.h"

namespace kx7bulk {

struct FDO_DATA;

namespace sector {

inline constexpr ULONG kCheckPeriodMs = 2000;
inline constexpr ULONG kWriteAddressTimeoutMs = 1000;
inline constexpr ULONG kWriteDataTimeoutMs = 8000;
inline constexpr ULONG kWriteAckTimeoutMs = 8000;
inline constexpr ULONG kWriteOverallTimeoutMs = 10000;
inline constexpr ULONG kReadAddressTimeoutMs = 2000;
inline constexpr ULONG kReadDataTimeoutMs = 4000;
// A direct block write's sector stays closed to the worker until its
// acknowledgement arrives, or this long.
inline constexpr ULONG kDirectWriteHoldMs = 8000;
inline constexpr ULONG kDirectWriteSlots = 16;

inline constexpr ULONG kSectorPoolTag = MakeTag("sf5d");
inline constexpr ULONG kSectorDataTag = MakeTag("sd5d");
inline constexpr ULONG kSectorLogTag = MakeTag("sl5d");
inline constexpr ULONG kSectorAsyncTag = MakeTag("sa5d");

enum WriteStage : ULONG {
    kWriteAddressToSend = 1,
    kWriteAddressSent = 2,
    kWriteDataToSend = 3,
    kWriteDataSent = 4,
    kWriteAwaitingAck = 5,
};
enum ReadStage : ULONG {
    kReadAddressToSend = 1,
    kReadAddressSent = 2,
    kReadAddressAcknowledged = 3,
    kReadReceiving = 4,
    kReadDone = 5,
};

// Kept with an application request across re-queues.
struct SECTOR_REQUEST_CONTEXT {
    WDFDEVICE device;
    ULONG retries;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SECTOR_REQUEST_CONTEXT, SectorRequestContext)

// The current write or a pending one.
struct SECTOR_WRITE {
    ListLink link;  // on the pending list
    ULONG token;
    ULONG stage;
    ULONG keptValue;
    ULONG sector;
    ULONG tag;
    ULONG length;
    PUCHAR data;  // the copy (pool)
    ULONG transferred;
    PVOID output;  // the application's result record
    ULONG written;
    USHORT deviceStatus;
    ULONGLONG stepStart;  // interrupt time
    ULONG stepTimeoutMs;
    ULONGLONG overallStart;
    ULONG overallTimeoutMs;
    WDFREQUEST request;
    WDFFILEOBJECT file;
    ULONG retries;
};

struct SECTOR_READ {
    ListLink link;  // on the cancelling list
    ULONG token;
    ULONG stage;
    ULONG keptValue;
    ULONG sector;
    ULONG tag;
    ULONG length;
    ULONG received;
    PVOID output;
    ULONGLONG stepStart;
    ULONG stepTimeoutMs;
    WDFREQUEST request;
    WDFFILEOBJECT file;
    ULONG retries;
    UCHAR buffer[kSectorDataBytes];
    UCHAR have[kSectorDataBytes / 8];  // bytes already received, one bit each
};

// A direct block write awaiting its acknowledgement.
struct DIRECT_WRITE_SLOT {
    BOOLEAN used;
    ULONG sector;
    ULONGLONG since;
};

struct SECTOR_STORAGE {
    // The worker thread.
    PVOID thread;
    KEVENT event;  // synchronization
    KTIMER timer;  // synchronization, one-shot, re-armed each tick
    ULONG checkPeriodMs;
    volatile LONG stop;
    // Requests are queued only while this is set; set and cleared under
    // acceptLock so that nothing reaches a queue the worker has left.
    volatile LONG accepting;
    KSPIN_LOCK acceptLock;
    ULONG seed;  // RtlRandomEx, under the write lock

    KSPIN_LOCK writeLock;  // in-stack queued
    SECTOR_WRITE* currentWrite;
    ListLink pendingWrites;
    ULONG pendingCount;
    ListLink cancellingWrites;  // left to their cancel routines
    DIRECT_WRITE_SLOT direct[kDirectWriteSlots];

    KSPIN_LOCK readLock;  // in-stack queued
    SECTOR_READ* currentRead;
    ListLink cancellingReads;  // left to their cancel routines

    // Device operations in flight (their contexts), so a stop can cancel
    // them and wait.
    KSPIN_LOCK operationsLock;
    ListLink operations;
    volatile LONG operationCount;

    // Per-request log elements while verbose logging is on.
    KSPIN_LOCK logLock;
    ListLink writeLog;
    ListLink readLog;

    volatile LONG counters[kSectorCounterCount];
};

}  // namespace sector

// Both called at device add (the state) and by the lifecycle's start and
// release (the thread).
void InitializeSectorStorage(FDO_DATA* fdo);
NTSTATUS CreateBulkFsRequestThread(WDFDEVICE device);
void RunDownBulkFsRequestThread(WDFDEVICE device);

// The control interface's codes 0x2220AC and 0x2220BC: the request goes to
// the write or read queue; a failure status is the caller's to complete with.
NTSTATUS QueueBulkFsWriteRequest(WDFDEVICE device, WDFREQUEST request);
NTSTATUS QueueBulkFsReadRequest(WDFDEVICE device, WDFREQUEST request);
// 0x2220B4: the counters as 480 bytes; 0x2220B8: the statistics lines.
void CopySectorStatistics(FDO_DATA* fdo, UCHAR (&out)[sector::kSectorStatisticsBytes]);
void WriteBulkFsStatsToEventLog(WDFDEVICE device);
void ResetSectorStatistics(FDO_DATA* fdo);

// The worker's body, one round each: what the event wakes it for (start
// what is due), and what the tick does (time-outs, log elements).
void SectorWorkerOnEvent(WDFDEVICE device);
void SectorWorkerOnTick(WDFDEVICE device, ULONGLONG now);

// Completes every current and pending request (0x1003, 0x1013), and the
// ones still queued.
void CleanupAllPendingBulkFsRequests(WDFDEVICE device);
// File clean-up: the file's queued, current and pending requests.
void CancelFileSectorRequests(WDFDEVICE device, WDFFILEOBJECT file);

// The cancel routines of a current or pending request (those of a queued
// one are the queues', device_queues.h).
void EvtWdfRequestCancelWriteSectorRequest(WDFREQUEST request);
void EvtWdfRequestCancelReadSectorRequest(WDFREQUEST request);

// The reader's hook for code 31: write acknowledgements and read data.
void EvtUsbBulkPipeReadCompleteKoltRimDevice(WDFUSBPIPE pipe, WDFMEMORY buffer, ULONG length, WDFDEVICE device);

// The direct block write's sector (synchronous 0x0E, then the data),
// serialised with the worker's writes of the same sector. *sent: the bytes
// the bulk OUT took.
NTSTATUS BulkFsDeviceSetBaseAddressForBulkWrite(WDFDEVICE device, USHORT sector, USHORT length, PVOID answer);
NTSTATUS WriteDirectSector(WDFDEVICE device, ULONG sector, const UCHAR* data, ULONG length, PULONG sent);

}  // namespace kx7bulk
