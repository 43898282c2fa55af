// Application reads waiting for the next bulk IN packet: a manual queue,
// and the collection of file objects that may have a read there (a file
// object joins at create and leaves at cleanup). Each packet completes at
// most one waiting read per file object.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// The queue, the collection and its lock, children of the device.
NTSTATUS CreatePendingReadQueue(WDFDEVICE device);

// File create and cleanup: the file object joins the collection; at
// cleanup its waiting reads complete with STATUS_CANCELLED and it leaves.
NTSTATUS PendingReadsAddFile(WDFDEVICE device, WDFFILEOBJECT file);
void PendingReadsRemoveFile(WDFDEVICE device, WDFFILEOBJECT file);

// Puts an application read in the queue. STATUS_INVALID_DEVICE_REQUEST for
// a product without a reader. The caller completes the request on failure.
NTSTATUS QueueBulkReadBuffer(WDFDEVICE device, WDFREQUEST request);

// One packet to the waiting reads: for every file object, newest first, the
// oldest read of that file receives `byteCount` bytes zero-filled to the
// answer length (information = answer length); a read whose buffer is
// shorter than the answer length completes with success and no data.
void CompletePendingReads(PFDO_DATA fdo, const UCHAR* packet, ULONG byteCount);

}  // namespace kx7bulk
