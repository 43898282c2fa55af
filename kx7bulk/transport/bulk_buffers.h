// Bulk buffers and the buffers the reader fills: the pool of bulk buffers
// with its stopping flag and reference count, the answer buffer, and the
// capture nodes that carry streamed packets to a waiting reader.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr ULONG kBulkPoolTag = MakeTag("loo2");
inline constexpr ULONG kAnswerBufferTag = MakeTag("bulk");
inline constexpr ULONG kCaptureNodeTag = MakeTag("loo7");

// A zeroed buffer of the bulk buffer size, holding one bulk reference.
// STATUS_INVALID_DEVICE_STATE while stopping or without the pool;
// STATUS_INSUFFICIENT_RESOURCES when none can be had (no reference kept).
NTSTATUS AllocateBulkBuffer(WDFDEVICE device, PUCHAR* buffer);
// Gives a buffer back and its reference with it. Null does nothing.
// STATUS_INVALID_DEVICE_STATE without the pool (the buffer is not touched).
NTSTATUS FreeBulkBuffer(WDFDEVICE device, PUCHAR buffer);

// The stopping flag: set, nothing new may be taken (and the reader may not
// start) until the device is started again.
void SetBulkStopping(PFDO_DATA fdo);
// A new start of the device lifts the stopping flag; false (flag kept)
// while the pool of an earlier start is still retiring.
bool ClearBulkStopping(PFDO_DATA fdo);
bool IsBulkStopping(PFDO_DATA fdo);
LONG BulkReferences(PFDO_DATA fdo);

// The reader's buffers: the bulk pool and the answer buffer, and with
// capture the node pool and its 8200 buffers on the free list. A failure
// leaves nothing made. STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreateReaderBuffers(WDFDEVICE device);
// Returns the capture buffers (with capture), waits in 100 ms steps until
// no bulk buffer is out (30 s at most: a buffer never given back is then
// left to the leak check rather than hanging the device's removal), and
// deletes the pools and the answer buffer.
void ReleaseReaderBuffers(WDFDEVICE device);

}  // namespace kx7bulk
