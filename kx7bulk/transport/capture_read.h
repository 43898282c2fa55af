// Reading one streamed packet: the device is triggered (a vendor request)
// and answers with a packet on bulk IN that the reader captures because its
// first byte is an expected one. The caller holds the stream mutex
// (StreamHold) for its whole read, so capture users run one at a time.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "driverutils/kernel_mutex_hold.h"

namespace kx7bulk {

inline constexpr ULONG kCaptureWaitMs = 1000;

// Moves every captured buffer back to the free list: stale captures are dropped.
void TransferAllFilledTargetedBulkBuffersToReadyList(PFDO_DATA fdo);

// Capture on for packets whose first byte is `first` or `second`: the
// capture event cleared, the expected values set, stale captures dropped,
// then the capture-on flag set under the capture state lock.
void StartCapture(PFDO_DATA fdo, UCHAR first, UCHAR second);
// Capture off and the expected values cleared under the lock; whatever was
// captured and not taken is dropped.
void StopCapture(PFDO_DATA fdo);
// The oldest captured buffer, or null; it goes back with ReturnCapturedBuffer.
CAPTURE_NODE* TakeCapturedBuffer(PFDO_DATA fdo);
void ReturnCapturedBuffer(PFDO_DATA fdo, CAPTURE_NODE* node);

// The stream mutex held for the life of the object. Kernel mutexes are
// recursive: an update that holds it may read memory, which takes it again.
class StreamHold : public driverutils::KernelMutexHold {
public:
    explicit StreamHold(PFDO_DATA fdo) : driverutils::KernelMutexHold(&fdo->streamMutex) {}
};

// The vendor request (0x47, out) that makes the device send its packet:
// wValue, wIndex and the data stage (none when `length` is 0).
struct STREAM_TRIGGER {
    USHORT wValue;
    USHORT wIndex;
    PVOID data;
    ULONG length;
};

// With the expected first bytes set and stale captures dropped, sends
// `trigger` and waits for the captured packet: each time the capture event
// wakes the wait, one packet on the filled list is taken (at most `size`
// bytes copied to `packet`, what the device sent handed out), more than one
// fails the read, none waits on for what is left of the second. A failed
// trigger returns its status; no packet within the second, or more than one,
// STATUS_UNSUCCESSFUL. The capture is switched off again and whatever was
// captured and not taken is dropped.
NTSTATUS ReadCapturedPacket(WDFDEVICE device, UCHAR expectedFirst, UCHAR expectedSecond,
                            const STREAM_TRIGGER& trigger, PUCHAR packet, ULONG size, PULONG received);

}  // namespace kx7bulk
