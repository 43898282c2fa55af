/*
 * The device keeps two things per file for notifications: its entry in the registered-file
 * collection, guarded by notificationFilesLock, and its wait requests parked in the notification
 * queue. A wait is parked only when its file is registered and its output has already been filled
 * from the device's instance string. Forgetting a file takes its parked requests out of the queue
 * before it drops the registration.
 */
#include "kx7bulk/control/notification_requests.h"

#include "driverutils/notification_registrations.h"
#include "driverutils/options.h"
#include "kx7bulk/control/request_buffers.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

void RegisterForNotifications(WDFDEVICE device, WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(device);
    // The request completes with whatever status adding its file object to the collection returns.
    WdfRequestComplete(request, driverutils::qzutilskmdf_AddWdfFileObjectToNotificationCollection(
                                    fdo->notificationFiles, &fdo->notificationFilesLock,
                                    WdfRequestGetFileObject(request)));
}

void ForgetNotificationFile(WDFDEVICE device, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    // A null notification queue is skipped, but the registration below is still removed.
    if (fdo->notificationQueue != nullptr)
        (void)driverutils::RemoveFileObjectNotificationBuffersFromQueue(fdo->notificationQueue, file);
    driverutils::qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(fdo->notificationFiles,
                                                                           &fdo->notificationFilesLock, file);
}

void UnregisterFromNotifications(WDFDEVICE device, WDFREQUEST request) {
    ForgetNotificationFile(device, WdfRequestGetFileObject(request));
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void WaitForNotification(WDFDEVICE device, WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(device);
    PVOID output = nullptr;
    // The output must hold a whole notification record before anything else is checked.
    NTSTATUS status = control::OutputOf(request, driverutils::kNotificationRecordSize, &output);
    if (NT_SUCCESS(status) &&
        !driverutils::qzutilskmdf_IsWdfFileObjectInNotificationCollection(
            fdo->notificationFiles, &fdo->notificationFilesLock, WdfRequestGetFileObject(request))) {
        // A file that never registered is refused before anything is written to its output.
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
        status = driverutils::FillNotificationRecord(output, driverutils::kNotificationRecordSize, fdo->instanceString);
    // Once forwarded, the notification queue owns the request.
    if (NT_SUCCESS(status)) status = WdfRequestForwardToIoQueue(request, fdo->notificationQueue);
    // Each step runs only if the ones before it succeeded, so the request completes here with the
    // first failing status and never after a successful forward.
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

}  // namespace kx7bulk
