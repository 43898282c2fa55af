// Reading one streamed packet: the device is triggered (a vendor request)
// and answers with a packet on bulk IN that the reader captures because its
// first byte is an expected one. The caller holds the stream mutex
// (StreamHold) for its whole read, so capture users run one at a time.
#pragma once

#include <functional>

#include "kx7bulk/fdo_data.h"
#include "kx7bulk/kernel_mutex_hold.h"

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
class StreamHold : public KernelMutexHold {
public:
    explicit StreamHold(PFDO_DATA fdo) : KernelMutexHold(&fdo->streamMutex) {}
};

// With the expected first bytes set and stale captures dropped, runs
// `trigger` and waits (1 s) for the first captured packet; copies at most
// `size` bytes of it to `packet` and hands out what the device sent. A
// failed trigger returns its status; no packet, STATUS_UNSUCCESSFUL. The
// capture is switched off again and anything captured after the first
// packet is dropped.
NTSTATUS ReadCapturedPacket(WDFDEVICE device, UCHAR expectedFirst, UCHAR expectedSecond,
                            const std::function<NTSTATUS()>& trigger, PUCHAR packet, ULONG size, PULONG received);

}  // namespace kx7bulk
