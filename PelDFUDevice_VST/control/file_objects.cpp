// The files applications open on the device, the driver-wide open count
// behind the timer resolution, and the DFU ownership a file can take.
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "driverutils/device_context.h"
#include "driverutils/kernel_mutex_hold.h"
#include "platform/kernel/time.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/request.h"

namespace peldfu {
namespace {

// The finest resolution there is, in 100 ns units.
constexpr ULONG kFinestResolution = 1;

volatile LONG gOpenFiles = 0;

}  // namespace

void IncrementStreamCount() {
    if (InterlockedIncrement(&gOpenFiles) == 1) ExSetTimerResolution(kFinestResolution, TRUE);
}

void DecrementStreamCount() {
    if (InterlockedDecrement(&gOpenFiles) == 0) ExSetTimerResolution(0, FALSE);
}

void PDFUDeviceEvtDeviceFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
    IncrementStreamCount();
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void PDFUDeviceEvtFileCleanup(WDFFILEOBJECT file) {
    PFDO_DATA data = DfuDataOf(WdfFileObjectGetDevice(file));
    if (data == nullptr) return;
    driverutils::KernelMutexHold hold(&data->dfuOwnershipMutex);
    if (data->dfuOwner == file) data->dfuOwner = nullptr;
}

void PDFUDeviceEvtFileClose(WDFFILEOBJECT) { DecrementStreamCount(); }

NTSTATUS IoctlBeginDfu(WDFDEVICE device, WDFREQUEST request, const UCHAR* input) {
    PFDO_DATA data = DfuDataOf(device);
    if (driverutils::ContextOf(device)->dfuInterfaceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceControl, "begin DFU: setting {} ({})", input[0], input[1]);
    // The mutex is held through the selection, so two callers cannot both
    // become the owner.
    driverutils::KernelMutexHold hold(&data->dfuOwnershipMutex);
    if (data->dfuOwner != nullptr && data->dfuOwner != file) return STATUS_INVALID_DEVICE_STATE;
    driverutils::KernelMutexHold operation(&data->deviceOperationMutex);
    NTSTATUS status = SetAlternateSetting(device, input[0]);
    if (NT_SUCCESS(status)) data->dfuOwner = file;
    return status;
}

}  // namespace peldfu
