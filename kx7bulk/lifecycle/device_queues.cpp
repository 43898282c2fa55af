/*
 * Creates the device's queues through two helpers and stores each handle in its FDO field. One
 * helper makes manual queues, whose requests are parked and retrieved by other code, each with an
 * optional cancel-on-queue callback. The other makes power-managed control queues that dispatch to
 * an I/O control handler. PurgeDeviceIoQueues purges the pending-read and notification queues but
 * only synchronously stops the sector queues. RestartDeviceIoQueues starts all four again. Both
 * skip any handle that is still null, so they are usable after a partly failed add.
 */
#include "kx7bulk/lifecycle/device_queues.h"

#include "platform/wdf/request.h"

namespace kx7bulk {

namespace {

// cancelled may be null, as it is for the notification queue.
NTSTATUS createManualQueue(WDFDEVICE device, PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE cancelled, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = cancelled;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

// Power-managed, zero-length requests allowed.
NTSTATUS createControlQueue(WDFDEVICE device, WDF_IO_QUEUE_DISPATCH_TYPE dispatch,
                            PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL handler, bool isDefault, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, dispatch);
    // A device has one default queue; only CreateDefaultQueue passes true.
    config.DefaultQueue = isDefault ? TRUE : FALSE;
    // The framework holds this queue's requests while the device is not in its working power
    // state.
    config.PowerManaged = WdfTrue;
    config.AllowZeroLengthRequests = TRUE;
    config.EvtIoDeviceControl = handler;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

// Purging cancels what the queue holds and makes it refuse new requests until WdfIoQueueStart is
// called.
void purge(WDFQUEUE queue) {
    if (queue != nullptr) WdfIoQueuePurgeSynchronously(queue);
}

void stop(WDFQUEUE queue) {
    if (queue != nullptr) WdfIoQueueStopSynchronously(queue);
}

void start(WDFQUEUE queue) {
    if (queue != nullptr) WdfIoQueueStart(queue);
}

}  // namespace

NTSTATUS CreateSectorQueues(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // The read queue is created only if the write queue succeeded. If the read queue then fails,
    // the write queue already exists as a child of the device.
    NTSTATUS status = createManualQueue(device, &BulkFsWriteRequestCancelOnQueue, &fdo->sectorWriteQueue);
    if (NT_SUCCESS(status)) status = createManualQueue(device, &BulkFsReadRequestCancelOnQueue, &fdo->sectorReadQueue);
    return status;
}

NTSTATUS CreateDefaultQueue(WDFDEVICE device) {
    return createControlQueue(device, WdfIoQueueDispatchParallel, &KX7BulkDeviceEvtIoDeviceControlParallel, true,
                              &FdoGetData(device)->defaultQueue);
}

NTSTATUS CreateSequentialQueue(WDFDEVICE device) {
    return createControlQueue(device, WdfIoQueueDispatchSequential, &KX7BulkDeviceEvtIoDeviceControlSequential, false,
                              &FdoGetData(device)->sequentialQueue);
}

NTSTATUS CreateNotificationCollection(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the device as parent, the collection is deleted along with the device.
    attributes.ParentObject = device;
    return WdfCollectionCreate(&attributes, &fdo->notificationFiles);
}

NTSTATUS CreateNotificationQueue(WDFDEVICE device) {
    return createManualQueue(device, nullptr, &FdoGetData(device)->notificationQueue);
}

void PurgeDeviceIoQueues(PFDO_DATA fdo) {
    purge(fdo->pendingReadQueue);
    purge(fdo->notificationQueue);
    // The sector queues are stopped rather than purged, so they are not put into the refusing
    // state that purge() sets.
    stop(fdo->sectorWriteQueue);
    stop(fdo->sectorReadQueue);
}

void RestartDeviceIoQueues(PFDO_DATA fdo) {
    start(fdo->pendingReadQueue);
    start(fdo->notificationQueue);
    start(fdo->sectorWriteQueue);
    start(fdo->sectorReadQueue);
}

}  // namespace kx7bulk
