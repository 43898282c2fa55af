/*
 * Sends URBs down a device's stack as internal device-control IRPs and blocks until each one
 * finishes. Selecting a configuration builds a select request from a whole configuration
 * descriptor, sends it the same way, and then reads the pipe handles that the stack wrote back
 * into the interface list.
 */
#include "platform/usb/urb_sender.h"

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/usbd_config.h"

namespace usb {

NTSTATUS submitUrbAndWait(PDEVICE_OBJECT device, URB* urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The event and the status block live on this stack frame, so the wait below must come before
    // they go out of scope. The I/O manager signals the event and fills iosb when the IRP
    // completes.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    // Only a pending result needs the wait, because a synchronous completion has already filled
    // iosb.
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return iosb.Status;
}

NTSTATUS selectFirstInterface(PDEVICE_OBJECT device, std::vector<UCHAR> configuration,
                              std::map<UCHAR, USBD_PIPE_HANDLE>& pipes) {
    pipes.clear();
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;
    auto* header = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration.data());
    // The parse looks for interface number 0 with alternate setting 0 and any class, subclass and
    // protocol (-1). The second, null entry ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(header, header, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    if (list[0].InterfaceDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
    PURB select = USBD_CreateConfigurationRequestEx(header, list);
    if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = submitUrbAndWait(device, select);
    if (NT_SUCCESS(status)) {
        // The select request filled list[0].Interface with the pipe handles. Two pipes with the
        // same endpoint address would keep the later handle.
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
            pipes[list[0].Interface->Pipes[i].EndpointAddress] = list[0].Interface->Pipes[i].PipeHandle;
        }
    }
    // The request is freed on success and on failure, but only after the pipes were read, since
    // list[0].Interface points into it.
    ExFreePool(select);
    return status;
}

}  // namespace usb
