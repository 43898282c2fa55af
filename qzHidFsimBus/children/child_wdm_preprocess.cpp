#include "qzHidFsimBus/children/child_wdm_preprocess.h"

#include "platform/kernel/dispatcher.h"

namespace fsimbus {
namespace {

// The general callback's major functions: all but Plug and Play (27).
constexpr UCHAR kLastGeneralMajor = 26;

bool isReenumerateSelfQuery(PIO_STACK_LOCATION stack) {
    return stack->MinorFunction == IRP_MN_QUERY_INTERFACE && stack->Parameters.QueryInterface.InterfaceType != nullptr &&
           *stack->Parameters.QueryInterface.InterfaceType == GUID_REENUMERATE_SELF_INTERFACE_STANDARD;
}

// Hands the IRP back to the framework with `routine` on its way up.
NTSTATUS followAndDispatch(WDFDEVICE device, PIRP irp, PIO_COMPLETION_ROUTINE routine) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// What both completion routines do besides their trace: keep the pending
// mark on its way up, and let the completion go on.
NTSTATUS passCompletionOn(PIRP irp) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

}  // namespace

NTSTATUS ChildDevicePreProcWDM_MJPnP(WDFDEVICE Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (isReenumerateSelfQuery(stack)) {
        // A child cannot re-enumerate itself: only the parent can reach the
        // physical device, and it recovers the device on its own.
        Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    return followAndDispatch(Device, Irp, &PnPCompletonRoutine);
}

NTSTATUS PnPCompletonRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID) { return passCompletionOn(Irp); }

NTSTATUS DevicePreProcWDM_Gen(WDFDEVICE Device, PIRP Irp) {
    return followAndDispatch(Device, Irp, &WDMGenCompletonRoutine);
}

NTSTATUS WDMGenCompletonRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID) { return passCompletionOn(Irp); }

NTSTATUS AssignChildWdmPreprocessing(PFDO_DATA fdo, PWDFDEVICE_INIT init) {
    if (fdo->parameters.preprocWdmPnp != 0) {
        const NTSTATUS status =
            WdfDeviceInitAssignWdmIrpPreprocessCallback(init, &ChildDevicePreProcWDM_MJPnP, IRP_MJ_PNP, nullptr, 0);
        if (!NT_SUCCESS(status)) return status;
    }
    if (fdo->parameters.preprocWdmGen != 0) {
        for (UCHAR major = 0; major <= kLastGeneralMajor; ++major) {
            // One function refused leaves the others pre-processed.
            (void)WdfDeviceInitAssignWdmIrpPreprocessCallback(init, &DevicePreProcWDM_Gen, major, nullptr, 0);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace fsimbus
