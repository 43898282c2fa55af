// A configured pipe of a USB interface: an I/O target of its own, whose
// reads and writes travel as bulk or interrupt transfer URBs. As in the
// framework, a read whose length is not a whole number of packets is
// refused unless the driver switched that check off.
#pragma once

#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/usb_types.h"

namespace wdf {

class UsbInterface;

class UsbPipe final : public IoTarget {
public:
    UsbPipe(UsbInterface* parent, Device* device, PDEVICE_OBJECT target, const USBD_PIPE_INFORMATION& record,
            UCHAR settingIndex, const WDF_OBJECT_ATTRIBUTES* attributes);

    const WDF_USB_PIPE_INFORMATION& information() const { return information_; }
    USBD_PIPE_HANDLE handle() const { return handle_; }
    bool isIn() const { return (information_.EndpointAddress & 0x80) != 0; }
    void disablePacketSizeCheck() { packetSizeCheck_ = false; }
    // STATUS_INVALID_BUFFER_SIZE for a read that is not whole packets.
    NTSTATUS checkReadLength(std::size_t length) const;

    // A bulk or interrupt transfer URB over `buffer` (or `mdl`).
    void buildTransfer(_URB_BULK_OR_INTERRUPT_TRANSFER& urb, PVOID buffer, PMDL mdl, ULONG length) const;

private:
    WDF_USB_PIPE_INFORMATION information_{};
    USBD_PIPE_HANDLE handle_;
    bool packetSizeCheck_ = true;
};

}  // namespace wdf

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe);
void WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation);
BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe);
BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe);
WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe);
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe);
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe);
NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead);
NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten);
NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset);
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset);
NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions);
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions);
