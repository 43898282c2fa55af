// The set of file objects registered for notifications (a framework
// collection guarded by the caller's in-stack queued spin lock, held for each
// whole operation) and the manual queue where their waiting requests park.
// A null collection makes the operations do nothing (add and test answer
// failure / false).
#pragma once

#include "platform/kernel/spinlock.h"
#include "platform/wdf/types.h"

namespace driverutils {

// STATUS_UNSUCCESSFUL when the file object is already registered.
NTSTATUS qzutilskmdf_AddWdfFileObjectToNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                              WDFFILEOBJECT file);
BOOLEAN qzutilskmdf_IsWdfFileObjectInNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                            WDFFILEOBJECT file);
// Removes the file object's entry; nothing when it is absent.
void qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                               WDFFILEOBJECT file);

// Completes every request of `file` waiting in the notification queue, as
// the queue's device's options say (the record size, and marking the state
// word with success or zeroing with STATUS_CANCELLED); a request whose
// output cannot hold the record is completed with the retrieval's status.
// Returns the status of the last request handled (success when none).
NTSTATUS RemoveFileObjectNotificationBuffersFromQueue(WDFQUEUE queue, WDFFILEOBJECT file);

// The notification record (little-endian): its size, version 1, the state
// word, zeros, the device's instance string at 28, zeros.
inline constexpr ULONG kNotificationStateOffset = 8;
inline constexpr ULONG kNotificationVersion = 1;
inline constexpr ULONG kNotificationInstanceOffset = 28;
inline constexpr ULONG kNotificationInstanceMaxChars = 255;  // with the NUL

// Fills a waiting request's record of `size` bytes (at least 540): size,
// version 1, state word 1, and the instance string (null: none) cut to
// 254 characters and its NUL; everything else zero.
NTSTATUS FillNotificationRecord(PVOID record, ULONG size, PCWSTR instanceString);

}  // namespace driverutils
