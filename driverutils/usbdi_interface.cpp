/*
 * Asks the lower driver for the USBDI version 1 bus interface with a query-interface PnP IRP,
 * waits for the IRP to finish, and fills the interface into the device context. Later the
 * interface is released through its own dereference routine. A flag in the context is set only
 * after a successful query that returned a reference routine, and it is cleared atomically on
 * release, so each obtain leads to at most one dereference.
 */
#include "driverutils/usbdi_interface.h"

#include "driverutils/usb_send.h"
#include "platform/kernel/interlocked.h"

namespace driverutils {

NTSTATUS ObtainAndReferenceHCDirectCallInterface(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || context->lowerDeviceObject == nullptr) return STATUS_INVALID_DEVICE_STATE;
    PDEVICE_OBJECT lower = context->lowerDeviceObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The IRP gets one stack location more than the lower device needs because it is first
    // advanced to a location of its own, which records this device object.
    PIRP irp = IoAllocateIrp(CHAR(lower->StackSize + 1), FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = context->ownDeviceObject;
    // A PnP IRP must start as STATUS_NOT_SUPPORTED; a lower driver that ignores the query leaves
    // that status, and the call then fails.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&context->usbdiInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // The completion routine is given the event and is requested on success, error and
    // cancellation alike.
    IoSetCompletionRoutine(irp, &SyncCompleteSubmitUrb, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    // The IRP is freed only after the wait, once the lower stack has finished with it.
    IoFreeIrp(irp);
    if (NT_SUCCESS(status) && context->usbdiInterface.InterfaceReference != nullptr) {
        InterlockedExchange(&context->usbdiInterfaceReferenced, 1);
    }
    return status;
}

void DereferenceHCDirectCallInterface(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return;
    // The flag moves from 1 to 0 in one step; a repeated call, or one without a successful obtain,
    // finds 0 and does not touch the interface.
    if (InterlockedCompareExchange(&context->usbdiInterfaceReferenced, 0, 1) != 1) return;
    if (context->usbdiInterface.InterfaceDereference != nullptr) {
        context->usbdiInterface.InterfaceDereference(context->usbdiInterface.BusContext);
    }
}

}  // namespace driverutils
