// The continuous reader: ten bulk IN reads kept outstanding on the bulk IN
// pipe while the device runs, their packets put back in the device's order
// and delivered to the product's hook, the capture lists, the answer buffer
// and the applications' pending reads.
//
// Start, stop and the recovery take the reader's control mutex (PASSIVE
// level), so they never run over each other. Completions run at
// DISPATCH_LEVEL on any processor, or inside the send that caused them.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Checks the pipes and the configuration, remembers the callbacks and
// makes the ten elements. STATUS_INVALID_DEVICE_STATE without a bulk IN
// pipe, with a bulk OUT pipe too small for the largest frame, or without an
// answer length.
NTSTATUS ConfigContReaderForBulkDevice(WDFDEVICE device, PFN_READ_COMPLETE_HOOK hook,
                                       PFN_READERS_FAILED readersFailed);
NTSTATUS AllocateWdmContReaderResources(WDFDEVICE device);
// Frees the elements on the lists; `takeLock` unless the caller holds the
// list lock. Elements the USB stack still holds are left alone (and stay
// counted) rather than freed under it.
void FreeWdmContReaderResources(WDFDEVICE device, bool takeLock);

// Before a new start of the device (after a release, or a stop that found
// the device gone): the reader enabled again and bulk buffers available
// again. STATUS_DEVICE_NOT_READY while buffers of the earlier start are still out.
NTSTATUS RearmContinuousReader(WDFDEVICE device);
NTSTATUS StartContinuousReader(WDFDEVICE device, bool allocateBuffers);
NTSTATUS BulkStartReader(WDFDEVICE device);
NTSTATUS StopContinuousReader(WDFDEVICE device, bool release);
NTSTATUS BulkStopReader(WDFDEVICE device);
// Stops sending, aborts the pipe and waits in 50 ms steps until every read
// is back (30 s at most), then resets the pipe. The status of the last abort.
NTSTATUS StopAndWaitForAllContReaderBuffersToReturn(WDFDEVICE device);

// Sends every free element; STATUS_UNSUCCESSFUL when one was refused.
NTSTATUS SendDownAllFreeWdmContReaderBuffers(WDFDEVICE device);

// The running flag, for applications.
NTSTATUS GetContinuousReaderStartState(WDFDEVICE device, ULONG* running);

// The order state back to its start (and the ring emptied); the recovery
// mark cleared.
void InitContinuousReaderOrderParams(PFDO_DATA fdo);

// The driver's readers-failed callback: logs, resets a stalled pipe, and
// asks for a restart.
BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus);

// Hooks by product: the display-module products trace the packet; the
// others have none (the sector-storage answer path adds its own).
void EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice(WDFUSBPIPE pipe, WDFMEMORY memory, ULONG byteCount,
                                                      WDFDEVICE device);
PFN_READ_COMPLETE_HOOK ReadCompleteHookFor(ULONG productCode);

// Where the elements are, for the drain and for tests.
struct READER_COUNTS {
    LONG free;
    LONG ready;
    LONG outstanding;
    LONG held;
    LONG state;
};
READER_COUNTS ReaderCounts(PFDO_DATA fdo);

}  // namespace kx7bulk
