/*
 * Moves fixed capture nodes between a filled list and a free list, each guarded by its own queued
 * spin lock and counted with interlocked operations. StartCapture and StopCapture set the expected
 * first bytes and the capture flag under the capture state lock and empty the filled list.
 * ReadCapturedPacket runs the trigger between them and takes the first filled node. Each node
 * taken is put back on the free list.
 */
#include "kx7bulk/capture_read.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// The cast needs the list link at the start of CAPTURE_NODE; an empty list gives null and leaves
// the count alone.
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
    // The count changes with interlocked operations so that ReadCapturedPacket can poll it without
    // the lock.
    InterlockedIncrement(&list.count);
    KeReleaseInStackQueuedSpinLock(&handle);
}

void setCapture(PFDO_DATA fdo, LONG on, UCHAR first, UCHAR second) {
    KLOCK_QUEUE_HANDLE handle;
    // The two expected bytes and the flag change together under the lock, so code that takes the
    // lock never sees one without the others.
    KeAcquireInStackQueuedSpinLock(&fdo->captureStateLock, &handle);
    InterlockedExchange(&fdo->captureExpected[0], first);
    InterlockedExchange(&fdo->captureExpected[1], second);
    InterlockedExchange(&fdo->captureOn, on);
    KeReleaseInStackQueuedSpinLock(&handle);
}

}  // namespace

void TransferAllFilledTargetedBulkBuffersToReadyList(PFDO_DATA fdo) {
    while (CAPTURE_NODE* node = takeHead(fdo->captureFilled)) ReturnCapturedBuffer(fdo, node);
}

void StartCapture(PFDO_DATA fdo, UCHAR first, UCHAR second) {
    KeClearEvent(&fdo->captureEvent);
    // The expected values first, then the stale captures out, then capture on.
    InterlockedExchange(&fdo->captureExpected[0], first);
    InterlockedExchange(&fdo->captureExpected[1], second);
    TransferAllFilledTargetedBulkBuffersToReadyList(fdo);
    setCapture(fdo, 1, first, second);
}

void StopCapture(PFDO_DATA fdo) {
    setCapture(fdo, 0, 0, 0);
    TransferAllFilledTargetedBulkBuffersToReadyList(fdo);
}

CAPTURE_NODE* TakeCapturedBuffer(PFDO_DATA fdo) { return takeHead(fdo->captureFilled); }

void ReturnCapturedBuffer(PFDO_DATA fdo, CAPTURE_NODE* node) {
    // The count is reset so a reused node never carries an old capture's length.
    node->receivedCount = 0;
    putTail(fdo->captureFree, node);
}

NTSTATUS ReadCapturedPacket(WDFDEVICE device, UCHAR expectedFirst, UCHAR expectedSecond,
                            const std::function<NTSTATUS()>& trigger, PUCHAR packet, ULONG size, PULONG received) {
    PFDO_DATA fdo = FdoGetData(device);
    *received = 0;
    // Compare-exchange of 1 with 1 reads the flag atomically; without a node pool nothing is
    // started and *received stays 0.
    if (InterlockedCompareExchange(&fdo->captureNodePoolReady, 1, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
    StartCapture(fdo, expectedFirst, expectedSecond);

    NTSTATUS status = trigger();
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER timeout;
        // Relative timeouts are negative, in 100 ns units: 10,000 × 1000 ms is 10,000,000 units,
        // one second.
        timeout.QuadPart = -10'000LL * kCaptureWaitMs;
        status = STATUS_UNSUCCESSFUL;
        // One wait: the event is set for each capture, so it is signalled
        // once a packet is on the filled list.
        while (InterlockedCompareExchange(&fdo->captureFilled.count, 0, 0) < 1) {
            // A timeout or any other result than success ends the wait, and a packet may still
            // have come in meanwhile.
            if (KeWaitForSingleObject(&fdo->captureEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
                break;
            }
        }
        // Taken even after a timeout; with no node the status stays STATUS_UNSUCCESSFUL.
        if (CAPTURE_NODE* node = TakeCapturedBuffer(fdo)) {
            *received = node->receivedCount;
            // *received is what the device sent and may be more than `size`; only the smaller of
            // `size` and the node's buffer length is copied.
            std::memcpy(packet, node->buffer, std::min(size, node->bufferLength));
            ReturnCapturedBuffer(fdo, node);
            status = STATUS_SUCCESS;
        }
    }
    // Reached on every path after StartCapture, a failed trigger included, so capture never stays
    // on.
    StopCapture(fdo);
    return status;
}

}  // namespace kx7bulk
