/*
 * Routes each WDM IRP sent to a framework device. dispatchWdmIrp looks up the device init's
 * pre-processing table by the IRP's current major function. When that entry has a callback, and
 * its minor list is empty or holds the IRP's minor function, the callback gets the IRP. Otherwise
 * frameworkDispatch passes it to the device handler for its major function and completes unhandled
 * majors with STATUS_INVALID_DEVICE_REQUEST. The assign call fills the table one major function at
 * a time, and WdfDeviceWdmDispatchPreprocessedIrp hands an IRP back to frameworkDispatch.
 */
#include "platform/wdf/wdm_preprocess.h"

#include <algorithm>

#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"

namespace wdf {
namespace {

PFN_WDFDEVICE_WDM_IRP_PREPROCESS preprocessFor(const Device& device, PIRP irp) {
    const std::shared_ptr<WdmIrpPreprocess>& preprocess = device.init().wdmPreprocess;
    if (preprocess == nullptr) return nullptr;
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Keeps the index inside byMajor, which has IRP_MJ_MAXIMUM_FUNCTION + 1 entries.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) return nullptr;
    const WdmIrpPreprocess::Entry& entry = preprocess->byMajor[stack->MajorFunction];
    if (entry.callback == nullptr) return nullptr;
    // An entry with minors {2, 3} sends an IRP with minor 2 to the callback, and one with minor 1
    // to the framework.
    if (!entry.minors.empty() &&
        std::find(entry.minors.begin(), entry.minors.end(), stack->MinorFunction) == entry.minors.end()) {
        return nullptr;
    }
    return entry.callback;
}

}  // namespace

NTSTATUS frameworkDispatch(PDEVICE_OBJECT wdm, PIRP irp) {
    Device* device = Device::of(wdm);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_PNP: return device->dispatchPnp(irp);
        case IRP_MJ_POWER: return device->dispatchPower(irp);
        case IRP_MJ_CREATE: return device->dispatchCreate(irp);
        // Cleanup and close share one device handler.
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE: return device->dispatchCleanupClose(irp);
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return device->dispatchIo(irp);
        default: break;
    }
    // A major function the framework has no handling for, as the I/O
    // manager answers a driver without a dispatch routine for it.
    return Device::completeIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatchWdmIrp(PDEVICE_OBJECT wdm, PIRP irp) {
    Device* device = Device::of(wdm);
    if (PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback = preprocessFor(*device, irp)) return callback(device, irp);
    return frameworkDispatch(wdm, irp);
}

}  // namespace wdf

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions,
                                                     ULONG NumMinorFunctions) {
    km::verifier::requirePassive("WdfDeviceInitAssignWdmIrpPreprocessCallback");
    // The last test refuses a mismatched pair, either a null minor list with a nonzero count or a
    // list with a count of 0; null with 0 means every minor function.
    if (DeviceInit == nullptr || EvtDeviceWdmIrpPreprocess == nullptr || MajorFunction > IRP_MJ_MAXIMUM_FUNCTION ||
        (MinorFunctions == nullptr) != (NumMinorFunctions == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The table is created on first use. A later assign for the same major function replaces that
    // entry's callback and minors.
    if (DeviceInit->wdmPreprocess == nullptr) DeviceInit->wdmPreprocess = std::make_shared<wdf::WdmIrpPreprocess>();
    wdf::WdmIrpPreprocess::Entry& entry = DeviceInit->wdmPreprocess->byMajor[MajorFunction];
    entry.callback = EvtDeviceWdmIrpPreprocess;
    // The minor functions are copied, so the driver's array need not outlive this call.
    entry.minors.assign(MinorFunctions, MinorFunctions + NumMinorFunctions);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp) {
    if (Device == nullptr || Irp == nullptr) km::verifier::fail("WdfDeviceWdmDispatchPreprocessedIrp given null");
    // The callback skipped or copied its stack location: the framework
    // takes the IRP back at the location the callback left for it.
    IoSetNextIrpStackLocation(Irp);
    return wdf::frameworkDispatch(Device->wdm(), Irp);
}
