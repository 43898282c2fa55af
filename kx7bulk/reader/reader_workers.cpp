// The reader's passive-level work: writing ordering anomalies to the event
// log, and recovering from a failed read (probe, stop, ask the driver,
// reset the pipe, start again). Also the probe itself and the driver's
// readers-failed callback.
#include <cstring>

#include "driverutils/event_log.h"
#include "driverutils/usb_control.h"
#include "driverutils/work_item.h"
#include "kx7bulk/transport/bulk_pipes.h"
#include "kx7bulk/reader/anomaly_text.h"
#include "kx7bulk/reader/reader_internal.h"
#include "kx7bulk/sector/sector_storage.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

// What the anomaly worker gets (40 bytes).
struct ANOMALY_RECORD {
    // Filled by QueueOrderAnomaly from a reader::OrderAnomaly; anomalyWorker rebuilds the anomaly
    // from the other fields and takes the device from the work item's context, not from here.
    WDFDEVICE device;
    ULONG mode;
    // The anomaly type, stored as a ULONG and cast back to reader::AnomalyType by the worker.
    ULONG type;
    ULONG received;
    ULONG expected;
    ULONG last;
    ULONG increment;
    ULONG ringSize;
};
// An 8-byte handle and seven 4-byte values make 36 bytes, and the handle's alignment rounds the
// struct up to 40.
static_assert(sizeof(ANOMALY_RECORD) == 40);

using driverutils::reader::RECOVERY_RECORD;

// Writes one line to the event log under the reader's message id, against the WDM device of `fdo`.
void logLine(PFDO_DATA fdo, PWSTR text) {
    driverutils::kx7utils_LogEvent(fdo->wdmDevice, reader::kReaderEventMessageId, text, 0);
}

// Runs as the queued work item. It formats the anomaly from the record, or a line with no anomaly
// when the record is null, frees the record with the tag it was allocated with, logs the line and
// deletes its own work item.
void anomalyWorker(WDFWORKITEM workItem) {
    PUTILS_WORKITEM_CONTEXT context = UtilsGetWorkItemContext(workItem);
    auto* record = static_cast<ANOMALY_RECORD*>(context->record);
    PFDO_DATA fdo = FdoGetData(context->device);
    WCHAR text[reader::kAnomalyTextChars];
    if (record != nullptr) {
        reader::OrderAnomaly anomaly;
        anomaly.type = static_cast<reader::AnomalyType>(record->type);
        anomaly.mode = record->mode;
        anomaly.receivedSlot = record->received;
        anomaly.expectedSlot = record->expected;
        anomaly.lastSlot = record->last;
        anomaly.increment = record->increment;
        anomaly.ringSize = record->ringSize;
        reader::FormatOrderAnomaly(fdo->productCode, &anomaly, text, reader::kAnomalyTextChars);
        // Freed before logging: the line is already in the local buffer, so nothing below reads
        // the record.
        ExFreePoolWithTag(record, reader_internal::kAnomalyRecordTag);
    } else {
        reader::FormatOrderAnomaly(fdo->productCode, nullptr, text, reader::kAnomalyTextChars);
    }
    logLine(fdo, text);
    WdfObjectDelete(workItem);
}

// Runs one at a time with start and stop, under the control mutex. A failed probe or a disabled
// device stops the reader without asking anyone. Otherwise the failure is logged, and when a
// readers-failed callback was captured the reader is stopped and the callback asked; the pipe is
// reset and the reader restarted only while the restart budget lasts.
void recoveryWorker(WDFWORKITEM workItem) {
    PUTILS_WORKITEM_CONTEXT context = UtilsGetWorkItemContext(workItem);
    auto* record = static_cast<RECOVERY_RECORD*>(context->record);
    WDFDEVICE device = context->device;
    PFDO_DATA fdo = FdoGetData(device);
    CONTINUOUS_READER& r = fdo->reader;
    KeWaitForSingleObject(&r.controlMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS probeStatus;
    // The probe never logs here. A failed probe, or a device already marked disabled, leaves it
    // marked disabled and its reader stopped, with no callback asked.
    if (!reader_internal::ProbeDevice(fdo, &probeStatus, reader_internal::ProbeLog::Never) ||
        reader_internal::ReadFlag(&r.enabled) == 0) {
        InterlockedExchange(&r.enabled, 0);
        InterlockedExchange(&r.recoveryQueued, 0);
        StopContinuousReader(device, true);
    } else {
        WCHAR text[reader::kAnomalyTextChars];
        reader::FormatReaderLine(text, reader::kAnomalyTextChars,
                                 "WDM Cont Reader Recovery, irpStatus:0x%X, urbStatus:0x%X, prod:%u, pres:%u",
                                 {ULONG(record->irpStatus), ULONG(record->urbStatus), fdo->productCode,
                                  ULONG(reader_internal::ReadFlag(&r.enabled))});
        logLine(fdo, text);
        if (record->readersFailed != nullptr) {
            StopContinuousReader(device, false);
            // From here a new failure may queue a new recovery: it waits for
            // this one on the control mutex.
            InterlockedExchange(&r.recoveryQueued, 0);
            // Past the budget the reader stays stopped (its running flag
            // clear, as applications see it) until something starts it.
            if (record->readersFailed(record->pipe, record->irpStatus, record->urbStatus) &&
                InterlockedIncrement(&r.recoveryRestarts) <= reader_internal::kRecoveryRestartBudget) {
                // The count is raised only when the callback agrees, because the && stops early
                // otherwise. For example, with a budget of 3 the fourth agreed restart since the
                // count was last cleared leaves the reader stopped.
                ResetPipe(device, true);
                reader_internal::RestartReaderAfterRecovery(device);
            }
        }
    }
    // Cleared on every path before the mutex is released, including when no callback was captured,
    // so a later failure can queue a fresh recovery.
    InterlockedExchange(&r.recoveryQueued, 0);
    KeReleaseMutex(&r.controlMutex, FALSE);
    // Ends the recovery with its record and work item once the control mutex is free; nothing here
    // touches the record afterwards.
    driverutils::reader::EndRecovery(workItem, record);
}

}  // namespace

namespace reader_internal {

// Copies the anomaly into non-paged pool and queues anomalyWorker with it. If the allocation or
// the queueing fails, the anomaly is dropped without a log line. On success the worker owns the
// record and frees it.
void QueueOrderAnomaly(PFDO_DATA fdo, const reader::OrderAnomaly& anomaly) {
    auto* record =
        static_cast<ANOMALY_RECORD*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ANOMALY_RECORD), kAnomalyRecordTag));
    if (record == nullptr) return;
    *record = ANOMALY_RECORD{fdo->device,          anomaly.mode,     ULONG(anomaly.type), anomaly.receivedSlot,
                             anomaly.expectedSlot, anomaly.lastSlot, anomaly.increment,   anomaly.ringSize};
    if (!NT_SUCCESS(driverutils::qzutilskmdf_QueueWorkItem(fdo->device, &anomalyWorker, record, nullptr)))
        ExFreePoolWithTag(record, kAnomalyRecordTag);
}

bool QueueRecovery(PFDO_DATA fdo, NTSTATUS irpStatus, USBD_STATUS urbStatus) {
    // The record carries the statuses, the bulk IN pipe and the readers-failed callback as they
    // are now, so the worker acts on the failure that queued it.
    return driverutils::reader::QueueRecovery(
        fdo->device, &recoveryWorker,
        RECOVERY_RECORD{fdo->device, irpStatus, urbStatus, fdo->bulkInPipe, fdo->reader.readersFailed});
}

bool ProbeDevice(PFDO_DATA fdo, NTSTATUS* status, ProbeLog log) {
    // Logging is suppressed when the caller asks for none or when the device is already marked
    // disabled.
    const bool suppress = log == ProbeLog::Never || reader_internal::ReadFlag(&fdo->reader.enabled) == 0;
    return driverutils::reader::ProbeDevice(fdo->device, suppress, status);
}

}  // namespace reader_internal

// Logs the failed read's statuses and, for a stall, resets the pipe and logs the reset's status.
// It always returns TRUE. A pipe with no reader context or no device returns TRUE without logging.
BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus) {
    READER_PIPE_CONTEXT* pipeContext = pipe == nullptr ? nullptr : ReaderPipeContext(pipe);
    if (pipeContext == nullptr || pipeContext->device == nullptr) return TRUE;
    WDFDEVICE device = pipeContext->device;
    PFDO_DATA fdo = FdoGetData(device);
    WCHAR text[reader::kAnomalyTextChars];
    reader::FormatReaderLine(text, reader::kAnomalyTextChars, "Creader fail, status:0x%x/0x%x",
                             {ULONG(status), ULONG(usbdStatus)});
    logLine(fdo, text);
    if (usbdStatus == USBD_STATUS_STALL_PID) {
        const NTSTATUS reset = ResetPipe(device, true);
        reader::FormatReaderLine(text, reader::kAnomalyTextChars, "Creader fail, reset status:0x%x", {ULONG(reset)});
        logLine(fdo, text);
    }
    return TRUE;
}

// The per-packet hook for three of the codes in ReadCompleteHookFor; its body does nothing with
// the packet.
void EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice(WDFUSBPIPE, WDFMEMORY, ULONG, WDFDEVICE) {
    // Traced only (the first 15 bytes); tracing has no effect on behaviour.
}

// Picks the per-packet hook by product code; any code not listed gets a null hook.
PFN_READ_COMPLETE_HOOK ReadCompleteHookFor(ULONG productCode) {
    switch (productCode) {
    case 18:
    case 29:
    case 30:
        return &EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice;
    case 31:
        return &EvtUsbBulkPipeReadCompleteKoltRimDevice;
    default:
        return nullptr;
    }
}

}  // namespace kx7bulk
