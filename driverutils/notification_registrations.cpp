/*
 * Keeps the set of file objects registered for notifications in a framework collection and handles
 * their notification records. Each add, test and remove holds the caller's in-stack queued spin
 * lock for its whole scan, so a duplicate check and the add that follows it cannot interleave with
 * another caller. FillNotificationRecord builds the record a waiting request carries. The queue
 * remover completes a file object's parked requests as the device's Options say, and uses the bulk
 * driver's options when the device has none.
 */
#include "driverutils/notification_registrations.h"

#include <cstring>

#include "driverutils/device_context.h"
#include "driverutils/options.h"
#include "driverutils/wide_text.h"
#include "platform/wdf/collection.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace driverutils {
namespace {

// Holds the collection's in-stack queued spin lock for a scope.
class CollectionLock {
public:
    // A null lock acquires nothing, so the collection is then unguarded by this class.
    explicit CollectionLock(PKSPIN_LOCK lock) : lock_(lock) {
        if (lock_ != nullptr) KeAcquireInStackQueuedSpinLock(lock_, &handle_);
    }
    ~CollectionLock() {
        if (lock_ != nullptr) KeReleaseInStackQueuedSpinLock(&handle_);
    }
    CollectionLock(const CollectionLock&) = delete;
    CollectionLock& operator=(const CollectionLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KLOCK_QUEUE_HANDLE handle_{};
};

// Compares handles by identity in a linear scan; the caller already holds the lock.
bool containsLocked(WDFCOLLECTION collection, WDFFILEOBJECT file) {
    ULONG count = WdfCollectionGetCount(collection);
    for (ULONG i = 0; i < count; ++i) {
        if (WdfCollectionGetItem(collection, i) == file) return true;
    }
    return false;
}

}  // namespace

NTSTATUS qzutilskmdf_AddWdfFileObjectToNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                              WDFFILEOBJECT file) {
    if (collection == nullptr) return STATUS_UNSUCCESSFUL;
    CollectionLock held(lock);
    // The test and the add share one hold, so two callers cannot both add the same file object;
    // the second one gets STATUS_UNSUCCESSFUL.
    if (containsLocked(collection, file)) return STATUS_UNSUCCESSFUL;
    return WdfCollectionAdd(collection, file);
}

BOOLEAN qzutilskmdf_IsWdfFileObjectInNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                            WDFFILEOBJECT file) {
    if (collection == nullptr) return FALSE;
    CollectionLock held(lock);
    return containsLocked(collection, file) ? TRUE : FALSE;
}

void qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                               WDFFILEOBJECT file) {
    if (collection == nullptr) return;
    CollectionLock held(lock);
    ULONG count = WdfCollectionGetCount(collection);
    for (ULONG i = 0; i < count; ++i) {
        // Only the first match is removed, and the loop returns at once because removal shifts the
        // later indices; the add keeps each file object in at most once.
        if (WdfCollectionGetItem(collection, i) == file) {
            WdfCollectionRemoveItem(collection, i);
            return;
        }
    }
}

NTSTATUS FillNotificationRecord(PVOID record, ULONG size, PCWSTR instanceString) {
    // A null record or one under 540 bytes gets STATUS_BUFFER_TOO_SMALL, and nothing is written.
    if (record == nullptr || size < kNotificationRecordSize) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<UCHAR*>(record);
    // Zeroes all `size` bytes, so everything past the string, including bytes beyond 540, reads as
    // zero.
    std::memset(bytes, 0, size);
    // Writes three ULONGs: the size 540 at offset 0, version 1 at 4, and state 1 at 8.
    const ULONG header[] = {kNotificationRecordSize, kNotificationVersion, 1};
    std::memcpy(bytes, header, sizeof(header));
    // Copies at most 254 characters, and the zeroing supplies the NUL: 28 + 255 * 2 = 538 bytes,
    // which fits within 540.
    std::size_t chars = text::BoundedLength(instanceString, kNotificationInstanceMaxChars - 1);
    if (chars != 0) std::memcpy(bytes + kNotificationInstanceOffset, instanceString, chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RemoveFileObjectNotificationBuffersFromQueue(WDFQUEUE queue, WDFFILEOBJECT file) {
    if (queue == nullptr) return STATUS_INVALID_PARAMETER;
    PUTILS_DEVICE_CONTEXT context = ContextOf(WdfIoQueueGetDevice(queue));
    // With no context or no options pointer, the bulk driver's record size of 540 and its
    // mark-state completion apply.
    const Options& options =
        context != nullptr && context->options != nullptr ? *context->options : kBulkDriverOptions;
    ULONG recordSize = options.notificationRecordSize;

    NTSTATUS last = STATUS_SUCCESS;
    WDFREQUEST request = nullptr;
    // Takes one request of `file` at a time until retrieval fails, which is when no request of
    // that file is left in the queue.
    while (NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(queue, file, &request))) {
        PVOID buffer = nullptr;
        // Fails when the output buffer is smaller than the record, and that request is then
        // completed with the failure status.
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, recordSize, &buffer, nullptr);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            last = status;
            continue;
        }
        if (options.notificationRemover == NotificationRemoverKind::ZeroAndCancel) {
            std::memset(buffer, 0, recordSize);
            last = STATUS_CANCELLED;
        } else {
            ULONG state = 1;
            std::memcpy(static_cast<UCHAR*>(buffer) + kNotificationStateOffset, &state, sizeof(state));
            last = STATUS_SUCCESS;
        }
        // Both kinds report the full record size as the information.
        WdfRequestCompleteWithInformation(request, last, recordSize);
    }
    // Reports only the last request. For example, a too-small buffer followed by a good one
    // returns STATUS_SUCCESS.
    return last;
}

}  // namespace driverutils
