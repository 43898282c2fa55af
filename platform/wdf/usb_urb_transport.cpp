/*
 * Carries URBs for the framework's USB objects. sendUrbSynchronously wraps a URB in a buffer
 * descriptor and sends it down a target as an internal SUBMIT_URB control request. UrbFormat keeps
 * a URB with a request: either zeroed pool memory it frees itself, or a driver's URB it only
 * borrows. When the request comes back, it copies the URB's USBD status into the completion
 * parameters, and for pipe reads and writes also the transferred length. formatForUrb makes a
 * request's next stack location carry a URB.
 */
#include "platform/wdf/usb_urb_transport.h"

#include <cstring>

#include "platform/kernel/pool_api.h"
#include "platform/kernel/world.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace wdf::usbdetail {
namespace {
const ULONG kUrbTag = MakeTag("WUrb");
}

NTSTATUS sendUrbSynchronously(IoTarget* target, WDFREQUEST request, PURB urb,
                              const WDF_REQUEST_SEND_OPTIONS* options) {
    WDF_MEMORY_DESCRIPTOR argument;
    // The descriptor's length comes from UrbHeader.Length, so the caller must fill the header
    // before sending, or the wrong number of bytes is described.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&argument, urb, urb->UrbHeader.Length);
    return WdfIoTargetSendInternalIoctlOthersSynchronously(target, request, IOCTL_INTERNAL_USB_SUBMIT_URB, &argument,
                                                           nullptr, nullptr,
                                                           const_cast<PWDF_REQUEST_SEND_OPTIONS>(options), nullptr);
}

// Only this owning form records the pool, and the destructor frees through it only when owned_ is
// set.
UrbFormat::UrbFormat(std::size_t size, WDF_USB_REQUEST_TYPE type, WDFMEMORY memory, std::size_t offset)
    : urb_(static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUrbTag))),
      owned_(true),
      pool_(&km::world().pool()) {
    if (urb_ != nullptr) std::memset(urb_, 0, size);
    usb_.Type = type;
    // Written through PipeRead, whose layout matches PipeWrite, so the same stores serve a pipe
    // write as well.
    usb_.Parameters.PipeRead.Buffer = memory;
    usb_.Parameters.PipeRead.Offset = offset;
}

// owned_ is false, so the destructor never frees the driver's URB, and pool_ stays null.
UrbFormat::UrbFormat(PURB external, WDF_USB_REQUEST_TYPE type, WDFMEMORY memory) : urb_(external), owned_(false) {
    usb_.Type = type;
    usb_.Parameters.DeviceUrb.Buffer = memory;
}

UrbFormat::~UrbFormat() {
    if (owned_ && urb_ != nullptr) pool_->free(urb_, kUrbTag, "freeing a request's URB");
}

// Runs after the lower driver has finished with the URB, so TransferBufferLength now holds the
// bytes actually moved rather than the bytes asked for.
void UrbFormat::returned(Request&, WDF_REQUEST_COMPLETION_PARAMS& params) {
    usb_.UsbdStatus = urb_->UrbHeader.Status;
    if (usb_.Type == WdfUsbRequestTypePipeRead || usb_.Type == WdfUsbRequestTypePipeWrite) {
        usb_.Parameters.PipeRead.Length = urb_->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    params.Type = WdfRequestTypeUsb;
    params.Parameters.Usb.Completion = &usb_;
}

void formatForUrb(Request* request, PURB urb) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp());
    *next = IO_STACK_LOCATION{};
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
}

}  // namespace wdf::usbdetail
