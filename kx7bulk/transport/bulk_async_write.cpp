/*
 * Sends a request's data down the bulk OUT pipe without waiting. It builds a bulk URB in framework
 * memory parented to the device, formats the request with it and sends it. The completion routine
 * then reads the transfer length back, writes it as 64 bits over the start of the data, deletes
 * the URB memory and completes the request. Every failure up to and including the send deletes any
 * URB memory made and completes the request through fail, so the caller never completes it.
 */
#include "kx7bulk/transport/bulk_async_write.h"

#include <cstring>

#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/object.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_device.h"

namespace kx7bulk {

// The URB memory always has this fixed size; the assertion keeps the bulk transfer structure
// inside it.
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) <= kAsyncUrbBytes);

namespace {

// Information reported on completion: the size of the 64-bit count the completion routine writes,
// 8 bytes.
inline constexpr ULONG_PTR kCountBytes = sizeof(ULONGLONG);

// Completes the request with the status and hands that same status back, so each early return is a
// single statement.
NTSTATUS fail(WDFREQUEST request, NTSTATUS status) {
    WdfRequestComplete(request, status);
    return status;
}

}  // namespace

NTSTATUS SendBulkBufferAsync(WDFDEVICE device, WDFREQUEST request, PVOID data, ULONG length) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo->bulkOutPipe == nullptr || fdo->usbDevice == nullptr) return fail(request, STATUS_INVALID_DEVICE_STATE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the device as parent the memory cannot outlive the device; each path below still
    // deletes it as soon as the request is done with it.
    attributes.ParentObject = device;
    WDFMEMORY urbMemory = nullptr;
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, kAsyncUrbTag, kAsyncUrbBytes, &urbMemory, nullptr);
    if (!NT_SUCCESS(status)) return fail(request, status);
    std::size_t size = 0;
    auto* urb = static_cast<PURB>(WdfMemoryGetBuffer(urbMemory, &size));
    // Fewer bytes than the fixed URB size could not hold the zeroing and the transfer structure
    // written below.
    if (urb == nullptr || size < kAsyncUrbBytes) {
        WdfObjectDelete(urbMemory);
        return fail(request, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(urb, 0, kAsyncUrbBytes);
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = fdo->bulkOutHandle;
    transfer.TransferFlags = 0;  // host to device
    transfer.TransferBuffer = data;
    transfer.TransferBufferLength = length;

    status = WdfUsbTargetDeviceFormatRequestForUrb(fdo->usbDevice, request, urbMemory, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(urbMemory);
        return fail(request, status);
    }
    // The data pointer doubles as the completion context, so the routine's 8-byte count lands at
    // the start of the same buffer the data was sent from.
    WdfRequestSetCompletionRoutine(request, &SendBulkPacketAsyncCompletionRoutine, data);
    if (!WdfRequestSend(request, WdfUsbTargetDeviceGetIoTarget(fdo->usbDevice), nullptr)) {
        status = WdfRequestGetStatus(request);
        // A refused send can still carry a success status; it becomes STATUS_UNSUCCESSFUL so a
        // request that never went out is not completed as successful.
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        WdfObjectDelete(urbMemory);
        return fail(request, status);
    }
    // From here on only the completion routine completes the request and frees the URB memory.
    return STATUS_PENDING;
}

void SendBulkPacketAsyncCompletionRoutine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                          WDFCONTEXT context) {
    const NTSTATUS status = params->IoStatus.Status;
    ULONGLONG written = 0;
    WDFMEMORY urbMemory = nullptr;
    if (params->Type == WdfRequestTypeUsb && params->Parameters.Usb.Completion != nullptr &&
        params->Parameters.Usb.Completion->Type == WdfUsbRequestTypeDeviceUrb) {
        urbMemory = params->Parameters.Usb.Completion->Parameters.DeviceUrb.Buffer;
        std::size_t size = 0;
        auto* urb = urbMemory != nullptr ? static_cast<PURB>(WdfMemoryGetBuffer(urbMemory, &size)) : nullptr;
        // Only a device URB whose memory has exactly the size allocated here yields a count; any
        // other completion reports 0 written.
        if (urb != nullptr && size == kAsyncUrbBytes) written = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    // The count always overwrites the first 8 bytes at the context, even when it stays 0.
    std::memcpy(context, &written, sizeof(written));
    if (urbMemory != nullptr) WdfObjectDelete(urbMemory);
    // Information is 8 on every outcome, failure included, matching the bytes just written.
    WdfRequestCompleteWithInformation(request, status, kCountBytes);
}

}  // namespace kx7bulk
