// What the reader's source files share and nobody else uses.
#pragma once

#include "driverutils/reader_recovery.h"
#include "platform/kernel/interlocked.h"

#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/reader/reader_element.h"

namespace kx7bulk {

// The bulk IN pipe's way back to its device.
struct READER_PIPE_CONTEXT {
    WDFDEVICE device;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(READER_PIPE_CONTEXT, ReaderPipeContext)

}  // namespace kx7bulk

namespace kx7bulk::reader_internal {

// A flag other processors change by interlocked exchange is read the same
// way (compare-exchange of 0 with 0), never with a plain load.
inline LONG ReadFlag(const volatile LONG* flag) {
    return InterlockedCompareExchange(const_cast<volatile LONG*>(flag), 0, 0);
}

inline constexpr ULONG kAnomalyRecordTag = MakeTag("kxOo");
inline constexpr ULONG kRecoveryRecordTag = driverutils::reader::kRecoveryRecordTag;

// Both run with the list lock held by the caller.
// Sends every element of the ready list in a bounded loop; leftovers go to
// the deferred routine. Never called inside a completion that runs within
// its own send (those leave their element on the ready list for the sender).
void SendReadyElements(PFDO_DATA fdo);
enum class SendResult { Sent, Refused };
SendResult SendOne(PFDO_DATA fdo, READER_ELEMENT* element);

NTSTATUS WdmContReaderCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void ResendDeferredRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

// One packet through the hook, the capture lists, the answer buffer and the
// pending reads (order lock held).
void EvtUsbBulkPipeReadComplete(WDFUSBPIPE pipe, WDFMEMORY memory, ULONG byteCount, PFDO_DATA fdo);

// The workers and what queues them (at DISPATCH_LEVEL; a failure to queue
// drops the log entry, or gives the recovery mark back).
void QueueOrderAnomaly(PFDO_DATA fdo, const reader::OrderAnomaly& anomaly);
bool QueueRecovery(PFDO_DATA fdo, NTSTATUS irpStatus, USBD_STATUS urbStatus);

inline constexpr LONG kRecoveryRestartBudget = driverutils::reader::kRecoveryRestartBudget;

// The recovery's start: like StartContinuousReader without allocating and
// without giving the recovery its budget back (control mutex held).
NTSTATUS RestartReaderAfterRecovery(WDFDEVICE device);

// Whether a failed probe may leave its "ERRORWDF" event-log entry: the
// start's and the stop's do while the reader is enabled; the recovery's never
// does (it writes its own line when the device still answers).
enum class ProbeLog { WhileEnabled, Never };

// The GET_STATUS probe; true when the send succeeded and the device
// answered without a USB error.
bool ProbeDevice(PFDO_DATA fdo, NTSTATUS* status, ProbeLog log = ProbeLog::WhileEnabled);

}  // namespace kx7bulk::reader_internal
