// Delivery of one packet, in order: the product's hook, the capture lists,
// the answer buffer, the applications' pending reads. Runs under the order
// lock, so packets are delivered one at a time in the device's order.
#include <cstring>

#include "kx7bulk/transport/pending_reads.h"
#include "kx7bulk/reader/reader_internal.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk::reader_internal {

namespace {

// Reads the capture switch and the expected bytes under the capture-state lock, then matches
// outside it. A zero expected byte never matches. Example: if captureExpected[0] equals
// captureId[2] and a packet starts with that byte, the packet is captured.
bool matchesCapture(PFDO_DATA fdo, UCHAR firstByte) {
    const READER_CONFIGURATION& configuration = fdo->readerConfiguration;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->captureStateLock, &handle);
    const LONG on = fdo->captureOn;
    const ULONG first = ULONG(fdo->captureExpected[0]);
    const ULONG second = ULONG(fdo->captureExpected[1]);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (!configuration.captureEnabled || on == 0) return false;
    if (first != 0 && first == firstByte) {
        for (int i = 0; i < 4; ++i)
            if (first == configuration.captureId[i]) return true;
        if (first == configuration.moduleCaptureId) return true;
    }
    return second != 0 && second == firstByte && second == configuration.captureId[4];
}

void capture(PFDO_DATA fdo, const UCHAR* data, ULONG dataLength, ULONG byteCount) {
    // Nothing is captured until the node pool is marked ready.
    if (InterlockedCompareExchange(&fdo->captureNodePoolReady, 1, 1) != 1) return;
    if (!matchesCapture(fdo, data[0])) return;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->captureFree.lock, &handle);
    ListLink* link = ListRemoveHead(&fdo->captureFree.head);
    if (link != nullptr) InterlockedDecrement(&fdo->captureFree.count);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (link == nullptr) return;  // none free: not captured
    auto* node = reinterpret_cast<CAPTURE_NODE*>(link);
    // Copies the whole buffer, not just the received bytes, clipped to the node and zero-padded;
    // receivedCount is the received length clipped the same way.
    const ULONG copied = dataLength < node->bufferLength ? dataLength : node->bufferLength;
    std::memcpy(node->buffer, data, copied);
    std::memset(node->buffer + copied, 0, node->bufferLength - copied);
    node->receivedCount = byteCount < node->bufferLength ? byteCount : node->bufferLength;
    KeAcquireInStackQueuedSpinLock(&fdo->captureFilled.lock, &handle);
    ListInsertTail(&fdo->captureFilled.head, &node->link);
    InterlockedIncrement(&fdo->captureFilled.count);
    KeReleaseInStackQueuedSpinLock(&handle);
    KeSetEvent(&fdo->captureEvent, 8, FALSE);
}

void answer(PFDO_DATA fdo, const UCHAR* data, ULONG byteCount) {
    // A first look without the lock skips taking it when no sender waits for an answer.
    if (InterlockedCompareExchange(&fdo->answerExpected, 0, 0) <= 0 || fdo->answerBuffer == nullptr) return;
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->answerLock, &handle);
    // Looked at again under the lock: a sender that gave up on its answer
    // meanwhile cleared the flag, and this packet is not the next one's.
    if (InterlockedCompareExchange(&fdo->answerExpected, 0, 0) > 0 && fdo->answerBuffer != nullptr) {
        std::memcpy(fdo->answerBuffer, data, byteCount);
        // byteCount is at most answerLength here, because the caller dropped longer packets, so
        // the padding length never goes below zero.
        std::memset(fdo->answerBuffer + byteCount, 0, answerLength - byteCount);
        fdo->answerReceived = byteCount;
        // Clearing the flag means only the first packet after it was set fills the buffer; later
        // packets pass until the flag is set again.
        InterlockedExchange(&fdo->answerExpected, 0);
        KeSetEvent(&fdo->answerEvent, 0, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
}

}  // namespace

void EvtUsbBulkPipeReadComplete(WDFUSBPIPE pipe, WDFMEMORY memory, ULONG byteCount, PFDO_DATA fdo) {
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    std::size_t size = 0;
    auto* data = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &size));
    // Drops a packet longer than one answer, or a buffer shorter than one: with answerLength 64, a
    // 70-byte packet goes nowhere, not even to the hook.
    if (data == nullptr || byteCount > answerLength || size < answerLength || size == 0) return;  // dropped
    // The four consumers run in this fixed order on the same bytes; capture gets the whole buffer
    // size, the others only byteCount.
    if (fdo->reader.readCompleteHook != nullptr) fdo->reader.readCompleteHook(pipe, memory, byteCount, fdo->device);
    capture(fdo, data, ULONG(size), byteCount);
    answer(fdo, data, byteCount);
    CompletePendingReads(fdo, data, byteCount);
}

}  // namespace kx7bulk::reader_internal
