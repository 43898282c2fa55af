/*
 * Lets the control path check whether the gamepad driver's callback object is held, and notify
 * that driver through it. Both functions read the object atomically from the shared utils context,
 * because a release may clear the slot at the same time. A notification fills a companion record,
 * fires the callback, and returns the status that the gamepad driver left in the record.
 */
#include "kx7bulk/notifications/companion_notify.h"

#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/callback_object.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// The release takes the object away by exchange; the objects are permanent,
// so one read stays valid for a notification.
PVOID gamepadObjectOf(PUTILS_DEVICE_CONTEXT utils) {
    // Comparing with null and swapping in null never changes the slot, so this call is only an
    // atomic read of the pointer.
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&utils->gamepadCallbackObject),
                                             nullptr, nullptr);
}

}  // namespace

bool IsGamepadObjectOpen(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    return utils != nullptr && gamepadObjectOf(utils) != nullptr;
}

NTSTATUS NotifyGamepadDriver(WDFDEVICE device, ULONG request) {
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    if (utils == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID object = gamepadObjectOf(utils);
    if (object == nullptr) return STATUS_NOT_FOUND;
    driverutils::COMPANION_NOTIFICATION_RECORD record;
    driverutils::InitializeCompanionNotification(&record, request, utils->topologyAddress);
    ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(request)), &record);
    const NTSTATUS status = driverutils::CompanionNotificationStatus(record);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceNotifications, "qzhbulk",
               "gamepad driver notified with {:#x}: {:#x}", request, ULONG(status));
    return status;
}

}  // namespace kx7bulk
