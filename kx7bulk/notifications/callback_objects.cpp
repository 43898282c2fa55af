/*
 * Opens the three companion callback objects a device uses, registers the bulk driver's callback
 * on one of them, and stores the references and the registration in the device's contexts. Closing
 * takes each of these back out and gives it up. Open runs the close first, then opens the objects
 * in a fixed order and stops at the first failure. It fills the contexts only once every step has
 * succeeded, so a failed open leaves every slot null. The gamepad object goes into the shared
 * utils context, not this driver's notifications block, and the notify and query code reads it
 * from there.
 */
#include "kx7bulk/notifications/callback_objects.h"

#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/notifications/nxp_callback.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// Takes what a slot holds and leaves it null, so that a second release
// finds nothing.
template <typename T>
T* take(T** slot) {
    // The exchange reads and clears the slot in one atomic step, so two overlapping closes cannot
    // both get, and then dereference, the same object.
    return static_cast<T*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr));
}

void release(PVOID object) {
    // Slots are null after an open that failed or never ran, so callers can release every slot
    // unconditionally.
    if (object != nullptr) ObDereferenceObject(object);
}

void traceFailure(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceNotifications, "qzhbulk", "companion notifications: {} {:#x}",
               what, ULONG(status));
}

}  // namespace

NTSTATUS OpenCompanionNotifications(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    COMPANION_NOTIFICATIONS& n = fdo->notifications;
    // A start that follows a start without its release must not lose the
    // references it holds.
    CloseCompanionNotifications(device);

    PCALLBACK_OBJECT dfu = nullptr;
    PCALLBACK_OBJECT gamepad = nullptr;
    PCALLBACK_OBJECT nxp = nullptr;
    NTSTATUS status = driverutils::OpenCompanionNotificationObject(driverutils::kStmDfuNotificationObject, &dfu);
    if (NT_SUCCESS(status)) {
        status = driverutils::OpenCompanionNotificationObject(driverutils::kXusbGamepadNotificationObject, &gamepad);
    }
    if (NT_SUCCESS(status)) {
        status = driverutils::OpenCompanionNotificationObject(driverutils::kNxpBulkNotificationObject, &nxp);
    }
    PVOID registration = nullptr;
    if (NT_SUCCESS(status)) {
        // The device handle is the registration's context, so each call of
        // NxpBulkDriverCallbackRoutine receives the device it was registered for.
        registration = ExRegisterCallback(nxp, &NxpBulkDriverCallbackRoutine, device);
        if (registration == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) {
        // Registration stays null with nxp open only when ExRegisterCallback refused. If an
        // earlier open failed, nxp is still null and the message blames the open instead.
        traceFailure(registration == nullptr && nxp != nullptr ? "registration refused" : "object not opened",
                     status);
        release(gamepad);
        release(dfu);
        release(nxp);
        return status;
    }
    n.dfuObject = dfu;
    utils->gamepadCallbackObject = gamepad;
    n.nxpRegistration = registration;
    n.nxpObject = nxp;
    return STATUS_SUCCESS;
}

void CloseCompanionNotifications(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    COMPANION_NOTIFICATIONS& n = fdo->notifications;
    release(take(&utils->gamepadCallbackObject));
    release(take(&n.dfuObject));
    // The registration is undone before the object it was made on is released.
    if (PVOID registration = take(&n.nxpRegistration)) ExUnregisterCallback(registration);
    release(take(&n.nxpObject));
}

}  // namespace kx7bulk
