/*
 * Manages a device's bulk buffer pool, its answer buffer and the optional capture lists. Each bulk
 * buffer taken holds one reference counted under bulkLock. The stopping flag, kept under that same
 * lock, refuses new references, and the release waits for the references to drain. If they have
 * not drained after the wait, the pool is marked retiring and the last FreeBulkBuffer deletes it,
 * while ClearBulkStopping refuses a new start until then. CreateReaderBuffers and
 * ReleaseReaderBuffers pair up per start, and bulkPoolReady tells whether the pool exists.
 */
#include "kx7bulk/transport/bulk_buffers.h"

#include <cstring>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

// Negative means relative for KeDelayExecutionThread: 100 ms times 10,000 units of 100 ns gives
// -1,000,000; 300 such steps bound the wait at 30 s.
inline constexpr LONGLONG kReferenceWaitStep = -100LL * 10'000;  // 100 ms, relative
inline constexpr int kReferenceWaitSteps = 300;                  // 30 s

// Reading the stopping flag and counting under one lock means SetBulkStopping cannot fall between
// them: once stopping is set, no new reference appears.
bool takeReference(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    const bool taken = !fdo->stopping;
    if (taken) ++fdo->bulkReferences;
    KeReleaseSpinLock(&fdo->bulkLock, old);
    return taken;
}

// Kept at zero or above, so a release without a matching take cannot drive the count negative.
void releaseReference(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    if (fdo->bulkReferences > 0) --fdo->bulkReferences;
    KeReleaseSpinLock(&fdo->bulkLock, old);
}

void waitStep() {
    LARGE_INTEGER interval;
    interval.QuadPart = kReferenceWaitStep;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void waitForBulkReferences(PFDO_DATA fdo) {
    // Leaves as soon as the count reads zero; after the last step it returns with references
    // possibly still out.
    for (int step = 0; step < kReferenceWaitSteps && BulkReferences(fdo) != 0; ++step) waitStep();
}

// Takes every node off a capture list, giving its buffer back.
void emptyCaptureList(WDFDEVICE device, PFDO_DATA fdo, CAPTURE_LIST& list) {
    for (;;) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&list.lock, &handle);
        ListLink* link = ListRemoveHead(&list.head);
        // The count drops under the list lock together with the removal, so it always matches the
        // list; the buffer is freed after the lock is dropped.
        if (link != nullptr) InterlockedDecrement(&list.count);
        KeReleaseInStackQueuedSpinLock(&handle);
        if (link == nullptr) return;
        auto* node = reinterpret_cast<CAPTURE_NODE*>(link);
        // Each capture buffer came from AllocateBulkBuffer, so freeing it here also gives back its
        // bulk reference.
        FreeBulkBuffer(device, node->buffer);
        ExFreeToNPagedLookasideList(&fdo->captureNodePool, node);
    }
}

void releaseCapture(WDFDEVICE device, PFDO_DATA fdo) {
    // The exchange to 0 lets only one caller empty the lists and delete the node pool; when
    // capture was never created it does nothing.
    if (InterlockedExchange(&fdo->captureNodePoolReady, 0) == 0) return;
    emptyCaptureList(device, fdo, fdo->captureFree);
    emptyCaptureList(device, fdo, fdo->captureFilled);
    ExDeleteNPagedLookasideList(&fdo->captureNodePool);
}

NTSTATUS createCapture(WDFDEVICE device, PFDO_DATA fdo) {
    ExInitializeNPagedLookasideList(&fdo->captureNodePool, nullptr, nullptr, POOL_NX_ALLOCATION, sizeof(CAPTURE_NODE),
                                    kCaptureNodeTag, 0);
    // The ready flag is set before any node exists, so a failure partway through is undone by
    // releaseCapture, which empties whatever already reached the free list.
    InterlockedExchange(&fdo->captureNodePoolReady, 1);
    for (ULONG i = 0; i < kCaptureBuffers; ++i) {
        auto* node = static_cast<CAPTURE_NODE*>(ExAllocateFromNPagedLookasideList(&fdo->captureNodePool));
        // Returns on the first failure; nodes already listed stay there for ReleaseReaderBuffers
        // to free.
        if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        PUCHAR buffer = nullptr;
        if (!NT_SUCCESS(AllocateBulkBuffer(device, &buffer))) {
            ExFreeToNPagedLookasideList(&fdo->captureNodePool, node);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        node->buffer = buffer;
        // The length recorded is the bulk buffer size fixed when the pool was created.
        node->bufferLength = fdo->bulkBufferSize;
        node->receivedCount = 0;
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&fdo->captureFree.lock, &handle);
        ListInsertTail(&fdo->captureFree.head, &node->link);
        InterlockedIncrement(&fdo->captureFree.count);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AllocateBulkBuffer(WDFDEVICE device, PUCHAR* buffer) {
    PFDO_DATA fdo = FdoGetData(device);
    *buffer = nullptr;
    if (!takeReference(fdo)) return STATUS_INVALID_DEVICE_STATE;
    // A compare-exchange of 1 with 1 changes nothing and returns the current value, so this is an
    // atomic read of the flag.
    if (InterlockedCompareExchange(&fdo->bulkPoolReady, 1, 1) != 1) {
        releaseReference(fdo);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only a failure here gives the reference back; on success it stays with the buffer until
    // FreeBulkBuffer.
    auto* taken = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&fdo->bulkPool));
    if (taken == nullptr) {
        releaseReference(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed over the whole bulk buffer size, so whatever is built in it starts clean.
    std::memset(taken, 0, fdo->bulkBufferSize);
    *buffer = taken;
    return STATUS_SUCCESS;
}

NTSTATUS FreeBulkBuffer(WDFDEVICE device, PUCHAR buffer) {
    if (buffer == nullptr) return STATUS_SUCCESS;
    PFDO_DATA fdo = FdoGetData(device);
    // The check and the free under the bulk lock: the pool cannot be deleted
    // between them. The last buffer of a pool the release had to leave
    // (references still out when it gave up waiting) deletes it.
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    if (InterlockedCompareExchange(&fdo->bulkPoolReady, 1, 1) != 1) {
        KeReleaseSpinLock(&fdo->bulkLock, old);
        return STATUS_INVALID_DEVICE_STATE;
    }
    ExFreeToNPagedLookasideList(&fdo->bulkPool, buffer);
    if (fdo->bulkReferences > 0) --fdo->bulkReferences;
    // Retirement ends only on the free that brings the count to zero; clearing the flag lets
    // ClearBulkStopping allow a new start.
    const bool lastOfRetiredPool = fdo->bulkPoolRetiring && fdo->bulkReferences == 0;
    if (lastOfRetiredPool) {
        fdo->bulkPoolRetiring = FALSE;
        InterlockedExchange(&fdo->bulkPoolReady, 0);
    }
    KeReleaseSpinLock(&fdo->bulkLock, old);
    // Deleted after the spin lock is released; ready is already 0, so any later free finds no pool
    // and returns without touching it.
    if (lastOfRetiredPool) ExDeleteNPagedLookasideList(&fdo->bulkPool);
    return STATUS_SUCCESS;
}

void SetBulkStopping(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    fdo->stopping = TRUE;
    KeReleaseSpinLock(&fdo->bulkLock, old);
}

bool ClearBulkStopping(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    // Refused while retiring: a new start would otherwise reuse the same lookaside structure that
    // the last outstanding buffer is still going to delete.
    const bool cleared = !fdo->bulkPoolRetiring;
    if (cleared) fdo->stopping = FALSE;
    KeReleaseSpinLock(&fdo->bulkLock, old);
    return cleared;
}

bool IsBulkStopping(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    const bool stopping = fdo->stopping != FALSE;
    KeReleaseSpinLock(&fdo->bulkLock, old);
    return stopping;
}

LONG BulkReferences(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    const LONG references = fdo->bulkReferences;
    KeReleaseSpinLock(&fdo->bulkLock, old);
    return references;
}

NTSTATUS CreateReaderBuffers(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // When the pool already exists the call succeeds and changes nothing, including the answer
    // buffer.
    if (InterlockedCompareExchange(&fdo->bulkPoolReady, 1, 1) == 1) return STATUS_SUCCESS;
    fdo->bulkBufferSize = BulkBufferSizeFor(fdo->readerConfiguration);
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    // The buffer size comes from the reader configuration; a zero size or a zero answer length
    // fails before anything is allocated.
    if (fdo->bulkBufferSize == 0 || answerLength == 0) return STATUS_INSUFFICIENT_RESOURCES;
    fdo->answerBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, answerLength, kAnswerBufferTag));
    if (fdo->answerBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(fdo->answerBuffer, 0, answerLength);
    ExInitializeNPagedLookasideList(&fdo->bulkPool, nullptr, nullptr, POOL_NX_ALLOCATION, fdo->bulkBufferSize,
                                    kBulkPoolTag, 0);
    // Ready is set only after the lookaside list is initialised, so AllocateBulkBuffer never finds
    // the flag set over a pool that is not yet there.
    InterlockedExchange(&fdo->bulkPoolReady, 1);
    if (fdo->readerConfiguration.captureEnabled && !NT_SUCCESS(createCapture(device, fdo))) {
        // Undoes everything made so far: the capture nodes and their buffers, the pool (no
        // references remain unless others are out) and the answer buffer.
        ReleaseReaderBuffers(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void ReleaseReaderBuffers(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // Capture goes first because its buffers each hold a bulk reference that would otherwise keep
    // the wait below running for the full 30 s.
    releaseCapture(device, fdo);
    waitForBulkReferences(fdo);
    // Buffers still out after the wait keep the pool: the last of them
    // deletes it (FreeBulkBuffer).
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->bulkLock);
    bool deleteNow = false;
    if (fdo->bulkReferences > 0) {
        // Marked retiring only when a pool exists; ready stays 1 so the outstanding buffers can
        // still be freed into it.
        fdo->bulkPoolRetiring = InterlockedCompareExchange(&fdo->bulkPoolReady, 1, 1) == 1 ? TRUE : FALSE;
    } else {
        // The exchange returns the previous value, so only a pool that existed is deleted, and a
        // second release deletes nothing.
        deleteNow = InterlockedExchange(&fdo->bulkPoolReady, 0) == 1;
    }
    KeReleaseSpinLock(&fdo->bulkLock, old);
    if (deleteNow) ExDeleteNPagedLookasideList(&fdo->bulkPool);
    // Taken away under the answer lock, where the reader and a waiting
    // command read it, then freed.
    KLOCK_QUEUE_HANDLE answer;
    KeAcquireInStackQueuedSpinLock(&fdo->answerLock, &answer);
    PUCHAR answerBuffer = fdo->answerBuffer;
    fdo->answerBuffer = nullptr;
    KeReleaseInStackQueuedSpinLock(&answer);
    if (answerBuffer != nullptr) ExFreePoolWithTag(answerBuffer, kAnswerBufferTag);
}

}  // namespace kx7bulk
