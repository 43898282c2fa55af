// A driver's look at WDM IRPs before the framework handles them
// (WdfDeviceInitAssignWdmIrpPreprocessCallback): for the major functions
// (and, when given, only the minor functions) it names, the device's IRPs
// go to its callback first. The callback either completes the IRP itself
// or hands it back with WdfDeviceWdmDispatchPreprocessedIrp, having called
// IoSkipCurrentIrpStackLocation, or IoCopyCurrentIrpStackLocationToNext and
// IoSetCompletionRoutine to see the result.
#pragma once

#include <array>
#include <vector>

#include "platform/kernel/irp.h"
#include "platform/wdf/types.h"

typedef NTSTATUS EVT_WDFDEVICE_WDM_IRP_PREPROCESS(WDFDEVICE Device, PIRP Irp);
using PFN_WDFDEVICE_WDM_IRP_PREPROCESS = EVT_WDFDEVICE_WDM_IRP_PREPROCESS*;

// STATUS_INVALID_PARAMETER for a major function above IRP_MJ_MAXIMUM_FUNCTION,
// no callback, or minor functions named without a count (or the reverse).
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions,
                                                     ULONG NumMinorFunctions);
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp);

namespace wdf {

// What a device's init assigned, by major function.
struct WdmIrpPreprocess {
    struct Entry {
        PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback = nullptr;
        std::vector<UCHAR> minors;  // empty: every minor function
    };
    std::array<Entry, IRP_MJ_MAXIMUM_FUNCTION + 1> byMajor;
};

// Every WDM IRP to a framework device enters here (the driver object's
// dispatch table): the device's pre-processing callback when it has one for
// the IRP, the framework's own handling otherwise.
NTSTATUS dispatchWdmIrp(PDEVICE_OBJECT device, PIRP irp);
// The framework's own handling of the IRP, by its major function.
NTSTATUS frameworkDispatch(PDEVICE_OBJECT device, PIRP irp);

}  // namespace wdf
