// The device's queues and file-object collections: the parallel default
// queue for control requests, the sequential queue for those that must
// not overlap, and the manual queues where pending reads, notification
// waits and sector requests park. Release-hardware (and a suspend that
// finds the device gone) purges the manual queues, which then refuse
// requests until a later start or a restart that finds the device
// answering starts them again.
#pragma once

#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// The read code the parallel queue routes to the pending reads.
inline constexpr ULONG kIoctlQueueBulkRead = control::kIoctlReadBulkPacket;

// Each a child of the device; the caller maps a failure to its step code.
NTSTATUS CreateSectorQueues(WDFDEVICE device);
NTSTATUS CreateDefaultQueue(WDFDEVICE device);
NTSTATUS CreateSequentialQueue(WDFDEVICE device);
NTSTATUS CreateNotificationCollection(WDFDEVICE device);
NTSTATUS CreateNotificationQueue(WDFDEVICE device);

// Purges the pending-read and notification queues and stops the sector
// queues (what each holds is cancelled); queues not made are skipped.
void PurgeDeviceIoQueues(PFDO_DATA fdo);
// Starts them again.
void RestartDeviceIoQueues(PFDO_DATA fdo);

// The queues' handlers (kx7bulk/control/): the parallel one serves what
// needs no bulk command exchange and passes every other code to the
// sequential one, which refuses the codes it does not serve with
// STATUS_INVALID_DEVICE_REQUEST.
void KX7BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                             std::size_t inputLength, ULONG code);
void KX7BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                               std::size_t inputLength, ULONG code);
// A sector request cancelled while it waits in its queue (sector/): it
// completes with its result record.
void BulkFsWriteRequestCancelOnQueue(WDFQUEUE queue, WDFREQUEST request);
void BulkFsReadRequestCancelOnQueue(WDFQUEUE queue, WDFREQUEST request);

}  // namespace kx7bulk
