/*
 * Asks a companion driver, either the DFU class driver or the gamepad driver, for the device's
 * manufacturing serial number by notifying its callback object with a record that points at the
 * output. The askOn loop sends the request up to a given number of times with pauses in between.
 * It stops at the first success or when an optional stop event is signalled. The query picks the
 * object to ask from the extended caps and the product code, and it stores the serial only on
 * success. The two exported Ask wrappers each target one fixed object and pass no stop event.
 */
#include "kx7bulk/notifications/companion_queries.h"

#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/notifications/device_caps2_serial.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kGamepadProductCode = 25;

LARGE_INTEGER relativeMs(ULONG ms) {
    LARGE_INTEGER interval;
    // Negative intervals are relative, in 100 ns units; 250 ms becomes -2,500,000.
    interval.QuadPart = -LONGLONG(ms) * 10'000;
    return interval;
}

// The pause between two attempts: a plain delay, or a wait on `stop` with
// the pause as its time-out. False when `stop` ended it.
bool pause(ULONG pauseMs, PKEVENT stop) {
    LARGE_INTEGER interval = relativeMs(pauseMs);
    if (stop == nullptr) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        return true;
    }
    // Any result other than a time-out, such as the event being signalled, ends the pause as
    // stopped.
    return KeWaitForSingleObject(stop, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT;
}

// The asking loop on one object; STATUS_CANCELLED when `stop` ended it.
NTSTATUS askOn(WDFDEVICE device, PVOID object, ULONG attempts, ULONG pauseMs, ULONG64* serialNumber,
               PKEVENT stop) {
    // With no object or no attempts nothing is sent, and the caller gets a plain failure rather
    // than STATUS_CANCELLED.
    if (object == nullptr || attempts == 0) return STATUS_UNSUCCESSFUL;
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 1; attempt <= attempts; ++attempt) {
        driverutils::COMPANION_NOTIFICATION_RECORD record;
        driverutils::InitializeCompanionNotification(&record, driverutils::kCompanionRequestManufacturingSerial,
                                                     utils->topologyAddress);
        // The companion writes the serial through this pointer during the synchronous
        // notification.
        record.serialNumberOutput = serialNumber;
        // The low 16 bits of companionId are the vendor ID and the high 16 bits the product ID;
        // 0x12345678 gives vendor 0x5678 and product 0x1234.
        record.companionVendorId = fdo->companionId & 0xFFFF;
        record.companionProductId = fdo->companionId >> 16;
        ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(driverutils::kCompanionRequestManufacturingSerial)),
                         &record);
        status = driverutils::CompanionNotificationStatus(record);
        if (NT_SUCCESS(status)) return status;
        // No pause follows the last attempt, so 3 attempts wait at most twice.
        if (attempt < attempts && !pause(pauseMs, stop)) return STATUS_CANCELLED;
    }
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceNotifications, "qzhbulk",
               "manufacturing serial: no answer after {} attempts, last {:#x}", attempts, ULONG(status));
    return status;
}

}  // namespace

NTSTATUS AskStm32DfuDeviceDriverForManuSerialNumber(WDFDEVICE device, ULONG attempts, ULONG pauseMs,
                                                    ULONG64* serialNumber) {
    return askOn(device, FdoGetData(device)->notifications.dfuObject, attempts, pauseMs, serialNumber, nullptr);
}

NTSTATUS AskXusbDeviceDriverForManuSerialNumber(WDFDEVICE device, ULONG attempts, ULONG pauseMs,
                                                ULONG64* serialNumber) {
    return askOn(device, driverutils::ContextOf(device)->gamepadCallbackObject, attempts, pauseMs, serialNumber,
                 nullptr);
}

CompanionAnswer QueryCompanionManufacturingSerial(WDFDEVICE device, PKEVENT stop) {
    PFDO_DATA fdo = FdoGetData(device);
    PVOID object = nullptr;
    const EXTENDED_DEVICE_CAPS* ext = fdo->caps.extendedCaps;
    // A DFU ROM companion wins over product code 25; a device with neither has nobody to ask.
    if (ext != nullptr && ext->dfuRomCompanion)
        object = fdo->notifications.dfuObject;
    else if (fdo->productCode == kGamepadProductCode)
        object = driverutils::ContextOf(device)->gamepadCallbackObject;
    else
        return CompanionAnswer::NobodyToAsk;

    ULONG64 serial = ~ULONG64(0);
    const NTSTATUS status = askOn(device, object, kCompanionAskAttempts, kCompanionAskPauseMs, &serial, stop);
    // A stop is reported separately from a failure so callers can tell a cancelled query from an
    // unanswered one.
    if (status == STATUS_CANCELLED) return CompanionAnswer::Stopped;
    if (!NT_SUCCESS(status)) return CompanionAnswer::Unanswered;
    StoreManufacturingSerial(fdo, serial);
    return CompanionAnswer::Answered;
}

bool AskCompanionForManufacturingSerial(WDFDEVICE device) {
    // Only Unanswered maps to false, so a device with no companion to ask counts as success.
    return QueryCompanionManufacturingSerial(device, nullptr) != CompanionAnswer::Unanswered;
}

}  // namespace kx7bulk
