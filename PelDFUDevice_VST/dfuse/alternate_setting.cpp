/*
 * Selects an alternate setting on the DFU interface through the framework and keeps the FDO's
 * currentAlternateSetting in step with the device. A failed selection leaves the recorded setting
 * at its previous value.
 */
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "platform/wdf/usb_interface.h"

namespace peldfu {

NTSTATUS SetAlternateSetting(WDFDEVICE device, UCHAR setting) {
    PFDO_DATA data = DfuDataOf(device);
    // Fails before any request is sent, so the recorded setting stays untouched.
    if (data == nullptr || data->dfuInterface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, setting);
    NTSTATUS status = WdfUsbInterfaceSelectSetting(data->dfuInterface, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (NT_SUCCESS(status)) data->currentAlternateSetting = setting;
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceSegments, "alternate setting {}: status 0x{:08X}", setting,
              ULONG(status));
    return status;
}

}  // namespace peldfu
