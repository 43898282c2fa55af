/*
 * Sends internal device-control IRPs to the next-lower device and waits for them on the caller's
 * thread. SendArgument1And2BufferToUSB allocates its own IRP and keeps it through
 * SyncCompleteSubmitUrb, so it can read the final status and free the IRP itself, cancelling it
 * after a time-out. SendUrbToUSB and SendArgument1BufferToUSB only fill in its arguments. Port
 * reset and cycle use an IRP built by the I/O manager instead, and wait without limit.
 */
#include "driverutils/usb_send.h"

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/irp.h"

namespace driverutils {

NTSTATUS SyncCompleteSubmitUrb(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // Only a sender that got STATUS_PENDING waits for the event.
    if (irp->PendingReturned && context != nullptr) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts completion here so the IRP stays the sender's to read and then free with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendArgument1And2BufferToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, ULONG controlCode,
                                      PVOID argument1, PVOID argument2, PVOID argument4, PVOID, PVOID userBuffer,
                                      PVOID, ULONG timeoutMs) {
    if (lowerDevice == nullptr) return STATUS_INVALID_DEVICE_STATE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // One location more than the lower stack, for this device's own location set just below; no
    // quota is charged.
    PIRP irp = IoAllocateIrp(CHAR(lowerDevice->StackSize + 1), FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // The first location is this device's own; the next is the lower driver's.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = ownDevice;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    next->Parameters.Others.Argument4 = argument4;
    next->Parameters.DeviceIoControl.IoControlCode = controlCode;
    irp->UserBuffer = userBuffer;
    // Called on success, error and cancel alike, so a pending IRP always signals the event.
    IoSetCompletionRoutine(irp, &SyncCompleteSubmitUrb, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(lowerDevice, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        // Relative time in 100 ns units, e.g. 500 ms gives -5,000,000.
        timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
        NTSTATUS wait = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeoutMs != 0 ? &timeout : nullptr);
        if (wait == STATUS_TIMEOUT) {
            // After the cancel the wait has no limit, because the IRP must be back before it can
            // be freed.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        // Only the pending path reads the IRP's status; an immediate return keeps IoCallDriver's
        // value.
        status = irp->IoStatus.Status;
    }
    IoFreeIrp(irp);
    return status;
}

NTSTATUS SendUrbToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PURB urb, PVOID argument4,
                      ULONG argument2, PVOID userBuffer, PVOID, ULONG timeoutMs) {
    // argument2 is widened into a pointer slot; argument 3 is never set.
    return SendArgument1And2BufferToUSB(ownDevice, lowerDevice, IOCTL_INTERNAL_USB_SUBMIT_URB, urb,
                                        reinterpret_cast<PVOID>(ULONG_PTR(argument2)), argument4, nullptr,
                                        userBuffer, nullptr, timeoutMs);
}

NTSTATUS SendArgument1BufferToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, ULONG controlCode,
                                  PVOID argument1, ULONG timeoutMs) {
    return SendArgument1And2BufferToUSB(ownDevice, lowerDevice, controlCode, argument1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, timeoutMs);
}

namespace {

NTSTATUS sendPortRequest(WDFDEVICE device, ULONG controlCode) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || context->lowerDeviceObject == nullptr) return STATUS_INVALID_DEVICE_STATE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Internal device control with no buffers; the I/O manager signals the event, fills iosb and
    // frees the IRP on completion, so no free follows here.
    PIRP irp = IoBuildDeviceIoControlRequest(controlCode, context->lowerDeviceObject, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(context->lowerDeviceObject, irp);
    // Only a pending request needs the wait; an immediate return from IoCallDriver is already the
    // result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

}  // namespace

NTSTATUS CyclePort(WDFDEVICE device) { return sendPortRequest(device, IOCTL_INTERNAL_USB_CYCLE_PORT); }

NTSTATUS ResetPort(WDFDEVICE device) { return sendPortRequest(device, IOCTL_INTERNAL_USB_RESET_PORT); }

}  // namespace driverutils
