/*
 * Holds application reads in a manual queue until a bulk IN packet arrives. A collection of file
 * objects, guarded by a WDF spin lock, lets CompletePendingReads take one read per file. Files
 * join the collection at create and leave it at cleanup.
 */
#include "kx7bulk/transport/pending_reads.h"

#include <cstring>

#include "platform/wdf/file_object.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

// With manual dispatch, requests wait until a file-object retrieval takes them. The collection and
// its lock are children of the device. A failure partway leaves the later handles null, and the
// null checks below rely on that.
NTSTATUS CreatePendingReadQueue(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->pendingReadQueue);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    status = WdfCollectionCreate(&attributes, &fdo->pendingReadFiles);
    if (!NT_SUCCESS(status)) return status;
    return WdfSpinLockCreate(&attributes, &fdo->pendingReadFilesLock);
}

NTSTATUS PendingReadsAddFile(WDFDEVICE device, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    // A null collection means CreatePendingReadQueue never got this far.
    if (fdo->pendingReadFiles == nullptr) return STATUS_INVALID_DEVICE_STATE;
    WdfSpinLockAcquire(fdo->pendingReadFilesLock);
    const NTSTATUS status = WdfCollectionAdd(fdo->pendingReadFiles, file);
    WdfSpinLockRelease(fdo->pendingReadFilesLock);
    return status;
}

void PendingReadsRemoveFile(WDFDEVICE device, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo->pendingReadFiles == nullptr) return;
    WDFREQUEST request;
    // The file's reads are all cancelled before the file leaves the collection, so no read can be
    // left waiting for a file that is no longer visited.
    while (NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(fdo->pendingReadQueue, file, &request)))
        WdfRequestComplete(request, STATUS_CANCELLED);
    WdfSpinLockAcquire(fdo->pendingReadFilesLock);
    WdfCollectionRemove(fdo->pendingReadFiles, file);
    WdfSpinLockRelease(fdo->pendingReadFilesLock);
}

NTSTATUS QueueBulkReadBuffer(WDFDEVICE device, WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->readerConfiguration.continuousReader || fdo->pendingReadQueue == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    return WdfRequestForwardToIoQueue(request, fdo->pendingReadQueue);
}

void CompletePendingReads(PFDO_DATA fdo, const UCHAR* packet, ULONG byteCount) {
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    // A packet longer than the answer length reaches no read at all.
    if (fdo->pendingReadFiles == nullptr || byteCount > answerLength) return;
    WdfSpinLockAcquire(fdo->pendingReadFilesLock);
    // Counts down from count minus one to zero without unsigned wrap; an empty collection runs
    // zero times.
    for (ULONG index = WdfCollectionGetCount(fdo->pendingReadFiles); index-- > 0;) {
        auto file = static_cast<WDFFILEOBJECT>(WdfCollectionGetItem(fdo->pendingReadFiles, index));
        WDFREQUEST request;
        if (!NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(fdo->pendingReadQueue, file, &request))) continue;
        PVOID buffer = nullptr;
        std::size_t length = 0;
        // Requires at least byteCount bytes; a smaller buffer completes the request with the
        // retrieval's failure status.
        const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, byteCount, &buffer, &length);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
        } else if (length < answerLength) {
            // Example: answer length 64, byteCount 10, buffer 32 completes with success and 0
            // bytes.
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        } else {
            std::memcpy(buffer, packet, byteCount);
            // With byteCount 10 and answer length 64, 10 bytes are copied and 54 are zeroed, and
            // the information is 64.
            std::memset(static_cast<PUCHAR>(buffer) + byteCount, 0, answerLength - byteCount);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, answerLength);
        }
    }
    WdfSpinLockRelease(fdo->pendingReadFilesLock);
}

}  // namespace kx7bulk
