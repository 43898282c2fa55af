// Release, the power callbacks, surprise removal and the device's clean-up.
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/identification/product_identification.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "driverutils/device_context.h"
#include "driverutils/device_interface.h"
#include "driverutils/instance_string.h"
#include "driverutils/options.h"
#include "driverutils/usb_control.h"
#include "driverutils/usbdi_interface.h"
#include "platform/usb/urb.h"

namespace peldfu {
namespace {

// Tears down what hardware preparation set up and keeps the shared device flags that other code
// reads. prepared drops at release, inD0 follows the power transitions, and present drops on
// surprise removal or when the suspend probe gets no answer. Release clears its flag before it
// frees anything, then releases the notification, the interface links, the host-controller
// interface reference and the instance string. Each callback does nothing beyond logging when the
// device has no DFU data, and each returns success.
constexpr ULONG kStatusProbeTimeoutMs = 100;
constexpr ULONG kStatusProbeBytes = 2;
constexpr UCHAR kGetStatus = 0x00;

}  // namespace

NTSTATUS PDFUDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr) return STATUS_SUCCESS;
    // Cleared first, so the companion callback answers STATUS_INVALID_DEVICE_STATE while the rest
    // is being freed.
    SetDfuFlag(&data->prepared, false);
    ReleaseDfuNotification(data);
    for (DFU_INTERFACE_SLOT& slot : data->interfaceSlot) {
        // The exchange reads and clears enabled in one step; a slot's link is disabled and freed
        // when it was enabled or still holds a buffer, and the slot is skipped otherwise.
        if (InterlockedExchange(&slot.enabled, 0) != 0) {
            (void)driverutils::DisableAndFreeInterfaceSymblink(device, &slot.symbolicLink);
        } else if (slot.symbolicLink.Buffer != nullptr) {
            // A link whose enabling failed is freed all the same.
            (void)driverutils::DisableAndFreeInterfaceSymblink(device, &slot.symbolicLink);
        }
    }
    driverutils::DereferenceHCDirectCallInterface(device);
    // Nulling the pointer and the byte count lets a repeated release skip the free.
    if (data->instanceString != nullptr) {
        driverutils::FreeInstanceString(data->instanceString);
        data->instanceString = nullptr;
        data->instanceStringBytes = 0;
    }
    LogDfuEvent(device, driverutils::kEventInfoCode, "RelHW: pcode:%u", data->identity.productCode);
    return STATUS_SUCCESS;
}

NTSTATUS PDFUDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    if (PFDO_DATA data = DfuDataOf(device)) SetDfuFlag(&data->inD0, true);
    return STATUS_SUCCESS;
}

NTSTATUS PDFUDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    if (PFDO_DATA data = DfuDataOf(device)) SetDfuFlag(&data->inD0, false);
    return STATUS_SUCCESS;
}

NTSTATUS PDFUDeviceSelfManagedIoSuspend(WDFDEVICE device) {
    // Is the device still there? A standard GET_STATUS answers.
    UCHAR answer[kStatusProbeBytes] = {};
    ULONG transferred = 0;
    // A 2-byte standard GET_STATUS with a 100 ms timeout; only whether it fails matters, not what
    // it returns.
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, kGetStatus, 0, 0, USBD_TRANSFER_DIRECTION_IN, answer, nullptr,
        sizeof(answer), &transferred, kStatusProbeTimeoutMs, nullptr, 1);
    PFDO_DATA data = DfuDataOf(device);
    // Only a failure changes anything, and suspend reports success either way.
    if (!NT_SUCCESS(status) && data != nullptr) SetDfuFlag(&data->present, false);
    return STATUS_SUCCESS;
}

void PDFUDeviceIoSurpriseRemoval(WDFDEVICE device) {
    if (PFDO_DATA data = DfuDataOf(device)) SetDfuFlag(&data->present, false);
}

void PDFUDeviceEvtDeviceContextCleanup(WDFOBJECT object) {
    LogDfuEvent(static_cast<WDFDEVICE>(object), driverutils::kEventInfoCode, "DriverEvtContextCleanup");
}

}  // namespace peldfu
