// What both continuous readers share for a failed read: the GET_STATUS probe
// that tells whether the device still answers, the record a recovery work
// item gets, queueing it, and how many restarts a recovery may make in a row.
#pragma once

#include "platform/usb/urb.h"
#include "platform/wdf/usb_types.h"
#include "platform/wdf/work_item.h"

namespace driverutils::reader {

// The driver's readers-failed callback: asked by the recovery once the
// device answered the probe; true restarts the reader.
using PFN_READERS_FAILED = BOOLEAN (*)(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus);

// What the recovery worker gets (32 bytes, freed by the worker).
struct RECOVERY_RECORD {
    WDFDEVICE device;
    NTSTATUS irpStatus;
    USBD_STATUS urbStatus;
    WDFUSBPIPE pipe;
    PFN_READERS_FAILED readersFailed;
};
static_assert(sizeof(RECOVERY_RECORD) == 32);

inline constexpr ULONG kRecoveryRecordTag = MakeTag("z8xz");
inline constexpr ULONG kProbeTimeoutMs = 100;

// Restarts a recovery may make in a row without a good read in between:
// reads that keep failing on a device that still answers the probe (its
// configuration gone after a port reset, say) would otherwise be restarted
// for ever.
inline constexpr LONG kRecoveryRestartBudget = 3;

// One GET_STATUS request to the device (2 bytes, 100 ms); true when it was
// sent and the device answered without a USB error. `suppressEventLog`
// keeps a failure out of the event log.
bool ProbeDevice(WDFDEVICE device, bool suppressEventLog, NTSTATUS* status);

// Allocates the record and queues `worker` with it (DISPATCH_LEVEL at most).
// False when either fails; nothing is left behind then.
bool QueueRecovery(WDFDEVICE device, PFN_WDF_WORKITEM worker, const RECOVERY_RECORD& record);

// The worker's end: frees the record and deletes the work item.
void EndRecovery(WDFWORKITEM workItem, RECOVERY_RECORD* record);

}  // namespace driverutils::reader
