/*
 * Keeps streamed packets in capture buffers that move between a free list and a filled list, each
 * guarded by its own spin lock and counted with interlocked operations. ReadCapturedPacket arms
 * capture for two expected first bytes, sends the trigger vendor request, and takes the single
 * packet that arrives on the filled list before the deadline. StartCapture and StopCapture bracket
 * every read, and both return any buffers still on the filled list to the free list. The capture
 * state lock keeps the two expected bytes and the on flag consistent with each other.
 */
#include "kx7bulk/transport/capture_read.h"

#include <algorithm>
#include <cstring>

#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

namespace {

// The count drops only when a node was actually removed, under the list's own lock, so the count
// matches the list length. The cast is valid only while the link is the node's first member.
CAPTURE_NODE* takeHead(CAPTURE_LIST& list) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&list.lock, &handle);
    ListLink* link = ListRemoveHead(&list.head);
    if (link != nullptr) InterlockedDecrement(&list.count);
    KeReleaseInStackQueuedSpinLock(&handle);
    return reinterpret_cast<CAPTURE_NODE*>(link);
}

void putTail(CAPTURE_LIST& list, CAPTURE_NODE* node) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&list.lock, &handle);
    ListInsertTail(&list.head, &node->link);
    InterlockedIncrement(&list.count);
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Writes both expected bytes and the on flag in one hold of the capture state lock, so anything
// that reads them under that lock sees all three from the same call.
void setCapture(PFDO_DATA fdo, LONG on, UCHAR first, UCHAR second) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->captureStateLock, &handle);
    InterlockedExchange(&fdo->captureExpected[0], first);
    InterlockedExchange(&fdo->captureExpected[1], second);
    InterlockedExchange(&fdo->captureOn, on);
    KeReleaseInStackQueuedSpinLock(&handle);
}

}  // namespace

// Runs until takeHead returns null; every node goes back through ReturnCapturedBuffer, which
// clears its received count.
void TransferAllFilledTargetedBulkBuffersToReadyList(PFDO_DATA fdo) {
    while (CAPTURE_NODE* node = takeHead(fdo->captureFilled)) ReturnCapturedBuffer(fdo, node);
}

void StartCapture(PFDO_DATA fdo, UCHAR first, UCHAR second) {
    // Cleared first, so an event set by an earlier capture cannot end the coming wait early.
    KeClearEvent(&fdo->captureEvent);
    // The expected values first, then the stale captures out, then capture on.
    InterlockedExchange(&fdo->captureExpected[0], first);
    InterlockedExchange(&fdo->captureExpected[1], second);
    TransferAllFilledTargetedBulkBuffersToReadyList(fdo);
    setCapture(fdo, 1, first, second);
}

void StopCapture(PFDO_DATA fdo) {
    // Capture goes off before the drain, the reverse of StartCapture's order.
    setCapture(fdo, 0, 0, 0);
    TransferAllFilledTargetedBulkBuffersToReadyList(fdo);
}

CAPTURE_NODE* TakeCapturedBuffer(PFDO_DATA fdo) { return takeHead(fdo->captureFilled); }

void ReturnCapturedBuffer(PFDO_DATA fdo, CAPTURE_NODE* node) {
    node->receivedCount = 0;
    putTail(fdo->captureFree, node);
}

NTSTATUS ReadCapturedPacket(WDFDEVICE device, UCHAR expectedFirst, UCHAR expectedSecond,
                            const STREAM_TRIGGER& trigger, PUCHAR packet, ULONG size, PULONG received) {
    PFDO_DATA fdo = FdoGetData(device);
    *received = 0;
    // A compare-exchange of 1 with 1 reads the flag without changing it; any value other than 1
    // means the node pool is not ready.
    if (InterlockedCompareExchange(&fdo->captureNodePoolReady, 1, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
    StartCapture(fdo, expectedFirst, expectedSecond);

    NTSTATUS status = FirmwareSendVendorRequest(device, 0, kVendorStreamTrigger, trigger.wValue, trigger.wIndex,
                                                kVendorTimeoutMs, trigger.data, trigger.length);
    if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
        // One second from the trigger in all: a wake that finds nothing
        // waits only for the rest of it.
        const ULONGLONG deadline = KeQueryInterruptTime() + 10'000ULL * kCaptureWaitMs;
        for (;;) {
            const ULONGLONG now = KeQueryInterruptTime();
            if (now >= deadline) break;
            LARGE_INTEGER timeout;
            // A negative value is a relative timeout: a wake at 300 ms that finds nothing waits
            // only the remaining 700 ms.
            timeout.QuadPart = -LONGLONG(deadline - now);
            // A timeout, or any other result that is not STATUS_SUCCESS, ends the loop with
            // STATUS_UNSUCCESSFUL.
            if (KeWaitForSingleObject(&fdo->captureEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
                break;
            }
            // The event is set for each capture: the count tells what came
            // since the trigger. Two packets for one question leave no
            // telling which answers it.
            const LONG count = InterlockedCompareExchange(&fdo->captureFilled.count, 0, 0);
            if (count > 1) break;
            if (count == 1) {
                // If the node is already gone by the time of the take, the read fails instead of
                // waiting again.
                if (CAPTURE_NODE* node = TakeCapturedBuffer(fdo)) {
                    *received = node->receivedCount;
                    // Copies at most `size` bytes, while `received` reports the device's full
                    // count: with size 64 and 512 bytes received, 64 bytes are copied and 512 is
                    // reported.
                    std::memcpy(packet, node->buffer, std::min(size, node->bufferLength));
                    ReturnCapturedBuffer(fdo, node);
                    status = STATUS_SUCCESS;
                }
                break;
            }
        }
    }
    // Runs on every path, including a failed trigger, so capture never stays on after the read.
    StopCapture(fdo);
    return status;
}

}  // namespace kx7bulk
