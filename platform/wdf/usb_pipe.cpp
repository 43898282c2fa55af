/*
 * Implements USB pipes as I/O targets and the WdfUsbTargetPipe calls on them. A pipe copies its
 * USBD pipe record into a WDF_USB_PIPE_INFORMATION when constructed. Reads and writes share
 * helpers that check the direction against the endpoint, resolve the memory, check read lengths
 * against the packet size, and fill a bulk-or-interrupt URB through buildTransfer. Synchronous
 * calls send a stack URB through sendUrbSynchronously. Format calls put a pool URB into a
 * UrbFormat that the request owns. Abort and reset send a pipe-request URB that carries the pipe
 * handle.
 */
#include "platform/wdf/usb_pipe.h"

#include "platform/kernel/verifier.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_interface.h"
#include "platform/wdf/usb_memory.h"
#include "platform/wdf/usb_urb_transport.h"

namespace wdf {
namespace {

// Any pipe type not listed maps to WdfUsbPipeTypeInvalid.
WDF_USB_PIPE_TYPE pipeTypeOf(USBD_PIPE_TYPE type) {
    switch (type) {
        case UsbdPipeTypeControl: return WdfUsbPipeTypeControl;
        case UsbdPipeTypeIsochronous: return WdfUsbPipeTypeIsochronous;
        case UsbdPipeTypeBulk: return WdfUsbPipeTypeBulk;
        case UsbdPipeTypeInterrupt: return WdfUsbPipeTypeInterrupt;
    }
    return WdfUsbPipeTypeInvalid;
}

}  // namespace

UsbPipe::UsbPipe(UsbInterface* parent, Device* device, PDEVICE_OBJECT target, const USBD_PIPE_INFORMATION& record,
                 UCHAR settingIndex, const WDF_OBJECT_ATTRIBUTES* attributes)
    : IoTarget("USB pipe", parent, device, target), handle_(record.PipeHandle) {
    WDF_USB_PIPE_INFORMATION_INIT(&information_);
    information_.MaximumPacketSize = record.MaximumPacketSize;
    information_.EndpointAddress = record.EndpointAddress;
    information_.Interval = record.Interval;
    information_.SettingIndex = settingIndex;
    information_.PipeType = pipeTypeOf(record.PipeType);
    information_.MaximumTransferSize = record.MaximumTransferSize;
    // Attributes only add a context; null attributes mean the pipe has no context.
    if (attributes != nullptr) {
        void* context = nullptr;
        (void)addContext(*attributes, &context);
    }
}

// Example: with MaximumPacketSize 64, a length of 128 passes and 100 gives
// STATUS_INVALID_BUFFER_SIZE. The check is skipped after disablePacketSizeCheck, and also for a
// zero packet size, which would otherwise divide by zero.
NTSTATUS UsbPipe::checkReadLength(std::size_t length) const {
    if (!packetSizeCheck_ || information_.MaximumPacketSize == 0) return STATUS_SUCCESS;
    return length % information_.MaximumPacketSize == 0 ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
}

void UsbPipe::buildTransfer(_URB_BULK_OR_INTERRUPT_TRANSFER& urb, PVOID buffer, PMDL mdl, ULONG length) const {
    urb.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.PipeHandle = handle_;
    // IN transfers allow short packets, so a device that sends less than the buffer length still
    // completes the transfer.
    urb.TransferFlags = isIn() ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    // When an MDL is given, the buffer pointer stays null so the MDL alone describes the data.
    urb.TransferBuffer = mdl == nullptr ? buffer : nullptr;
    urb.TransferBufferMDL = mdl;
    urb.TransferBufferLength = length;
}

}  // namespace wdf

namespace {

NTSTATUS transferSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                               PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG Bytes, bool read) {
    km::verifier::requirePassive(read ? "WdfUsbTargetPipeReadSynchronously" : "WdfUsbTargetPipeWriteSynchronously");
    // Zeroed first so that every failure path reports 0 bytes.
    if (Bytes != nullptr) *Bytes = 0;
    // A read on an OUT pipe or a write on an IN pipe fails before any memory is resolved.
    if (Pipe->isIn() != read) return STATUS_INVALID_DEVICE_REQUEST;
    wdf::usbdetail::TransferBuffer data;
    NTSTATUS status = wdf::usbdetail::resolve(MemoryDescriptor, data);
    if (!NT_SUCCESS(status)) return status;
    if (read) {
        status = Pipe->checkReadLength(data.length);
        if (!NT_SUCCESS(status)) return status;
    }
    // A stack URB is enough here because the send is synchronous and returns only after
    // completion.
    URB urb{};
    Pipe->buildTransfer(urb.UrbBulkOrInterruptTransfer, data.buffer, data.mdl, data.length);
    status = wdf::usbdetail::sendUrbSynchronously(Pipe, Request, &urb, RequestOptions);
    // Reports the length the URB holds after the send, which for a short IN transfer can be less
    // than was asked for.
    if (NT_SUCCESS(status) && Bytes != nullptr) *Bytes = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    return status;
}

NTSTATUS formatTransfer(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY Memory, PWDFMEMORY_OFFSET Offset, bool read) {
    // The URB has to be attached to a request, so a request is required.
    if (Request == nullptr) return STATUS_INVALID_PARAMETER;
    if (Pipe->isIn() != read) return STATUS_INVALID_DEVICE_REQUEST;
    wdf::usbdetail::TransferBuffer data;
    NTSTATUS status = wdf::usbdetail::resolve(Memory, Offset, data);
    if (!NT_SUCCESS(status)) return status;
    if (read) {
        status = Pipe->checkReadLength(data.length);
        if (!NT_SUCCESS(status)) return status;
    }
    // The format owns the pool URB, together with the request type and the memory with its offset.
    auto format = std::make_unique<wdf::usbdetail::UrbFormat>(
        sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite, Memory,
        Offset != nullptr ? Offset->BufferOffset : 0);
    if (format->urb() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = format->urb();
    // Memory objects resolve to a buffer pointer only, so no MDL is passed.
    Pipe->buildTransfer(urb->UrbBulkOrInterruptTransfer, data.buffer, nullptr, data.length);
    // urb was taken before the move. Moving the unique_ptr hands ownership to the request but does
    // not move the URB, so the pointer stays valid for formatForUrb.
    Request->setFormat(std::move(format));
    wdf::usbdetail::formatForUrb(Request, urb);
    return STATUS_SUCCESS;
}

// Shared body of abort and reset. call names the public API for the passive-level check, and the
// function code picks the operation.
NTSTATUS pipeRequest(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions, USHORT function,
                     const char* call) {
    km::verifier::requirePassive(call);
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = Pipe->handle();
    return wdf::usbdetail::sendUrbSynchronously(Pipe, Request, &urb, RequestOptions);
}

}  // namespace

// The pipe is itself the I/O target.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) { return Pipe; }

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation) {
    *PipeInformation = Pipe->information();
}

BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe) { return Pipe->isIn() ? TRUE : FALSE; }
BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe) { return Pipe->isIn() ? FALSE : TRUE; }
WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe) { return Pipe->information().PipeType; }
// Turns off checkReadLength for later synchronous and formatted reads on this pipe.
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe) { Pipe->disablePacketSizeCheck(); }
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe) { return UsbPipe->handle(); }

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead) {
    return transferSynchronously(Pipe, Request, RequestOptions, MemoryDescriptor, BytesRead, true);
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten) {
    return transferSynchronously(Pipe, Request, RequestOptions, MemoryDescriptor, BytesWritten, false);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset) {
    return formatTransfer(Pipe, Request, ReadMemory, ReadOffset, true);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset) {
    return formatTransfer(Pipe, Request, WriteMemory, WriteOffset, false);
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
    return pipeRequest(Pipe, Request, RequestOptions, URB_FUNCTION_ABORT_PIPE, "WdfUsbTargetPipeAbortSynchronously");
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
    return pipeRequest(Pipe, Request, RequestOptions, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                       "WdfUsbTargetPipeResetSynchronously");
}
