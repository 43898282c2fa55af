// Release of hardware and the departure clean-up, the power transitions
// (the reader stopped and started), the suspend probe, surprise removal,
// the file callbacks, the internal requests and the device's clean-up.
//
// The departure after five failed suspend probes lasts until the next
// preparation: the children stay unplugged and the main unit comes back
// only with a new prepare, though D0 entry starts the reader again.
#include <fmt/format.h>

#include "driverutils/device_interface.h"
#include "driverutils/instance_string.h"
#include "driverutils/notification_registrations.h"
#include "driverutils/options.h"
#include "driverutils/registry.h"
#include "driverutils/usb_control.h"
#include "driverutils/usbdi_interface.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/urb.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/request.h"
#include "qzHidFsimBus/children/bus_children.h"
#include "qzHidFsimBus/device/driver_globals.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"
#include "qzHidFsimBus/reader/bus_reader.h"

namespace fsimbus {
namespace {

// The suspend callback tries up to five device GET_STATUS probes of 100 ms each. A device that
// answers none of them is handled as departed.
constexpr ULONG kSuspendProbes = 5;
constexpr ULONG kSuspendProbeTimeoutMs = 100;
constexpr ULONG kCompatibleIdTag = MakeTag("QZci");

}  // namespace

// Clears the presence flag before unplugging the children. It then stops the reader, which waits
// for its outstanding reads to drain, and purges every non-null notification queue. Both the
// failed suspend probe and hardware release call this, so it can run twice for one preparation.
void CleanupResourcesParentDeviceDeparture(PFDO_DATA fdo) {
    InterlockedExchange(&fdo->present, 0);
    Bus_UnPlugDevice(fdo, nullptr);
    StopContinuousReader(fdo);
    for (WDFQUEUE queue : fdo->notificationQueues) {
        if (queue != nullptr) WdfIoQueuePurgeSynchronously(queue);
    }
    // Only the call that finds the flag at 1 disables and frees the link. A release after a
    // suspend departure finds it already 0 and skips the link.
    if (InterlockedCompareExchange(&fdo->sharedInterfaceEnabled, 0, 1) == 1) {
        driverutils::DisableAndFreeInterfaceSymblink(fdo->device, &fdo->sharedInterfaceLink);
    }
}

NTSTATUS BusEnumDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PFDO_DATA fdo = FdoGetData(device);
    CleanupResourcesParentDeviceDeparture(fdo);
    // The pointer and size are zeroed after freeing, so the context clean-up finds nothing left to
    // free again.
    if (fdo->instanceString != nullptr) driverutils::FreeInstanceString(fdo->instanceString);
    fdo->instanceString = nullptr;
    fdo->instanceStringBytes = 0;
    // The number goes back only if this parent took one.
    if (fdo->identifierTaken) {
        ReturnIdentifierNumber(fdo->identifierNumber);
        fdo->identifierTaken = FALSE;
    }
    driverutils::DereferenceHCDirectCallInterface(device);
    InterlockedExchange(&fdo->capsValid, 0);
    // The statistics block is written to the device key only when the option is nonzero.
    if (fdo->parameters.loadAndStoreStatsFromRegistry != 0) {
        driverutils::WriteDeviceKeyRegBinaryData(device, driverutils::kSerialNamedDeviceKey, u"DeviceStats",
                                                 &fdo->statistics, sizeof(fdo->statistics));
    }
    const volatile LONG* errors = fdo->statistics.readerErrors;
    bool anyError = false;
    // A single nonzero counter makes the event an error. For example, counters 0 0 3 0 0 0 log
    // "RelHW, ERRORS cStats: 0 0 3 0 0 0" with the error code. The message always prints the first
    // six counters.
    for (ULONG i = 0; i < kReaderErrorCounters; ++i) anyError = anyError || errors[i] != 0;
    LogBusEvent(fdo, anyError ? driverutils::kEventErrorCode : driverutils::kEventInfoCode,
                fmt::format("RelHW, {}cStats: {} {} {} {} {} {}", anyError ? "ERRORS " : "", errors[0], errors[1],
                            errors[2], errors[3], errors[4], errors[5]));
    LogBusEvent(fdo, driverutils::kEventInfoCode,
                fmt::format("ReleaseHW: prod:{}, status:0x{:x}", fdo->productCode, 0));
    return STATUS_SUCCESS;
}

NTSTATUS BusEnumDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PFDO_DATA fdo = FdoGetData(device);
    if (ReadFlag(&fdo->readerConfigured) != 0) {
        // A stop that failed at the last D0 exit is retried before starting, and its status
        // replaces the stored one. The start result itself is not kept.
        if (!NT_SUCCESS(fdo->lastReaderStopStatus)) fdo->lastReaderStopStatus = StopContinuousReader(fdo);
        StartContinuousReader(fdo);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BusEnumDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PFDO_DATA fdo = FdoGetData(device);
    // The stop status is saved for the next D0 entry to check.
    if (ReadFlag(&fdo->readerConfigured) != 0) fdo->lastReaderStopStatus = StopContinuousReader(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS BusEnumDeviceEvtSelfManagedIoSuspend(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // Each probe is a control transfer reading two status bytes. The first successful probe
    // returns at once and leaves all state untouched.
    for (ULONG probe = 0; probe < kSuspendProbes; ++probe) {
        UCHAR answer[2] = {};
        ULONG transferred = 0;
        const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
            device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
            answer, nullptr, sizeof(answer), &transferred, kSuspendProbeTimeoutMs, nullptr, 1);
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    }
    // Suspend still reports success after all five probes fail, so the power transition goes on
    // with the device handled as departed.
    CleanupResourcesParentDeviceDeparture(fdo);
    return STATUS_SUCCESS;
}

void BusEnumDeviceEvtSurpriseRemoval(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // Only the first two departure steps run here. The reader, queues and shared interface are
    // left to hardware release.
    InterlockedExchange(&fdo->present, 0);
    Bus_UnPlugDevice(fdo, nullptr);
}

NTSTATUS BusEnumDeviceEvtDeviceQueryRemove(WDFDEVICE) { return STATUS_SUCCESS; }

NTSTATUS BusEnumDeviceEvtDeviceQueryStop(WDFDEVICE) { return STATUS_SUCCESS; }

// File creation keeps no per-file state here; it just completes the request.
void BusEnumDeviceEvtDeviceFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void BusEnumDeviceEvtFileClose(WDFFILEOBJECT) {}

void BusEnumDeviceEvtFileCleanup(WDFFILEOBJECT file) {
    WDFDEVICE device = WdfFileObjectGetDevice(file);
    PFDO_DATA fdo = FdoGetData(device);
    // Cleanup removes only this file object's pending notification buffers from each queue. It
    // then removes the file from the collection under the notification lock.
    for (WDFQUEUE queue : fdo->notificationQueues) {
        if (queue != nullptr) driverutils::RemoveFileObjectNotificationBuffersFromQueue(queue, file);
    }
    driverutils::qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(fdo->notificationCollection,
                                                                          &fdo->notificationLock, file);
}

void BusEnumDeviceEvtDeviceContextCleanup(WDFOBJECT device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo == nullptr) return;
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(static_cast<WDFDEVICE>(device))) {
        // Both registry handles are closed once and nulled, so a handle that was never opened is
        // simply skipped.
        for (HANDLE* key : {&utils->serialKeyHandle, &utils->vendorProductKeyHandle}) {
            if (*key != nullptr) ZwClose(*key);
            *key = nullptr;
        }
    }
    // Freeing requires the same tag the list was allocated with.
    if (fdo->compatibleIds != nullptr) ExFreePoolWithTag(fdo->compatibleIds, kCompatibleIdTag);
    fdo->compatibleIds = nullptr;
    // A device removed without its release (a failed add) may still hold these.
    if (fdo->instanceString != nullptr) driverutils::FreeInstanceString(fdo->instanceString);
    fdo->instanceString = nullptr;
    if (fdo->identifierTaken) ReturnIdentifierNumber(fdo->identifierNumber);
    fdo->identifierTaken = FALSE;
}

void BusEnumEvtIoInternalDeviceControl(WDFQUEUE, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
    // Only control code 0 succeeds. Every other internal request fails with no bytes returned.
    WdfRequestCompleteWithInformation(request, code == 0 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace fsimbus
