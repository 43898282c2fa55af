// Release of hardware, the suspend probe, surprise removal, the power
// transitions (traced only) and the device's clean-up.
#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "driverutils/device_interface.h"
#include "driverutils/instance_string.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"

namespace pelhid {

namespace {
// Limit in milliseconds on the GET_STATUS probe sent when self-managed I/O is suspended.
constexpr ULONG kSuspendProbeTimeoutMs = 100;
}

void CleanupParentResources(PDEVICE_EXTENSION extension) {
    // Both the release of hardware and a failed suspend probe call this; whichever comes first
    // disables and frees the interface.
    if (InterlockedCompareExchange(&extension->interfaceEnabled, 0, 1) != 1) return;
    const NTSTATUS status = driverutils::DisableAndFreeInterfaceSymblink(extension->device, &extension->symbolicLink);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "interface B disabled: {:#x}",
               ULONG(status));
}

// Drops interface B and marks the capability record invalid, so capability requests on the raw
// channel fail. It then frees the instance string through the locked swap, so a concurrent
// raw-channel reader sees either the old string or none.
NTSTATUS FilterEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PDEVICE_EXTENSION extension = FilterGetData(device);
    CleanupParentResources(extension);
    InterlockedExchange(&extension->capsValid, 0);
    SwapInstanceString(extension, nullptr, 0);
    return STATUS_SUCCESS;
}

NTSTATUS FilterEvtSelfManagedIoSuspend(WDFDEVICE device) {
    PDEVICE_EXTENSION extension = FilterGetData(device);
    UCHAR status2[2] = {};
    ULONG transferred = 0;
    // A standard GET_STATUS to the device, accepting a short answer.
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
        status2, nullptr, sizeof(status2), &transferred, kSuspendProbeTimeoutMs, nullptr, 0);
    // A failed probe is taken as the device being gone. Clearing present also ends raw-channel
    // repetition tests, and interface B is released now rather than at release of hardware. The
    // suspend itself is always reported successful.
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, kTraceComponent, "suspend probe failed: {:#x}",
                   ULONG(status));
        InterlockedExchange(&extension->present, 0);
        CleanupParentResources(extension);
    }
    return STATUS_SUCCESS;
}

void FilterEvtSurpriseRemoval(WDFDEVICE device) {
    // Only clears present, which stops the raw-channel repetition waits; the interface and the
    // instance string are left for FilterEvtReleaseHardware.
    InterlockedExchange(&FilterGetData(device)->present, 0);
}

NTSTATUS FilterD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "D0 entry from D{}",
               int(previous) - 1);
    return STATUS_SUCCESS;
}

NTSTATUS FilterD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "D0 exit to D{}", int(target) - 1);
    return STATUS_SUCCESS;
}

void FilterEvtDeviceContextCleanup(WDFOBJECT device) {
    PDEVICE_EXTENSION extension = FilterGetData(device);
    // A device removed without its release (a failed start) may still hold
    // the instance string.
    if (extension != nullptr && extension->instanceString != nullptr) {
        driverutils::FreeInstanceString(extension->instanceString);
        extension->instanceString = nullptr;
    }
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "device clean-up");
}

}  // namespace pelhid
