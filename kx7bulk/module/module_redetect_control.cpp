// The re-detection control code: the module's link values are forgotten
// (detectionDone cleared) and found again; the output is 1 when the module
// was detected, 0 when it was not or the bridge reports none.
#include "kx7bulk/control/request_buffers.h"
#include "kx7bulk/module/module_control.h"
#include "kx7bulk/module/module_detection.h"
#include "kx7bulk/module/module_link.h"

namespace kx7bulk {

void ModuleRedetectControl(WDFDEVICE device, WDFREQUEST request) {
    PVOID output = nullptr;
    NTSTATUS status = control::OutputOf(request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
    PFDO_DATA fdo = FdoGetData(device);
    const ULONG product = fdo->productCode;
    BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if ((product != 18 && product != 29 && product != 30) || !fdo->caps.btDisplayModule || module == nullptr) {
        return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    ModuleOperationHold operation(fdo);
    module->detectionDone = 0;
    status = BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
    control::CompleteWithValue(request, module->detectionDone != 0 ? 1 : 0);
}

}  // namespace kx7bulk
