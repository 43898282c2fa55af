/*
 * Builds vendor and class control-transfer URBs in non-paged pool and sends them synchronously to
 * the device context's lower WDF I/O target. An event-log entry is written when the send or the
 * device's answer fails, as the driver's options choose. The application pass-through,
 * IoctlClassOrVendorRequest, maps the request record to a URB function and a clamped time-out, and
 * takes the data stage from the IRP's MDL. It offers the request to the context's intercept
 * callback first, and only then calls ControlVendorOrClassRequest with event logging on.
 */
#include "driverutils/usb_control.h"

#include "driverutils/event_log.h"
#include "driverutils/wide_text.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/io_target.h"

namespace driverutils {
namespace {

// Tag shared by the allocation and the free of each control URB.
const ULONG kUrbTag = MakeTag("urbt");
// The event text's buffer: 255 characters and the NUL.
constexpr std::size_t kEventTextBytes = 510;

// Decides whether a transfer's outcome is logged; with no options the rule defaults to send
// failure or non-zero USBD status. For example, a successful send with a non-zero USBD status logs
// under the default rule but not under OnSendFailureOnly.
bool wantsEvent(const Options* options, NTSTATUS sendStatus, USBD_STATUS usbdStatus) {
    VendorRequestEventRule rule = options != nullptr ? options->vendorRequestEventRule
                                                     : VendorRequestEventRule::OnSendFailureOrUsbdError;
    switch (rule) {
        case VendorRequestEventRule::OnSendFailureOrUsbdError: return !NT_SUCCESS(sendStatus) || usbdStatus != 0;
        case VendorRequestEventRule::OnSendFailureOnly: return !NT_SUCCESS(sendStatus);
        case VendorRequestEventRule::Never: return false;
    }
    // Reached only for a rule value outside the three listed cases, which then logs nothing.
    return false;
}

}  // namespace

NTSTATUS ControlVendorOrClassRequest(WDFDEVICE device, USHORT urbFunction, UCHAR request, USHORT value,
                                     USHORT index, ULONG transferFlags, PVOID transferBuffer, PMDL transferMdl,
                                     ULONG length, PULONG bytesTransferred, ULONG timeoutMs,
                                     USBD_STATUS* usbdStatus, UCHAR suppressEventLog) {
    // Zeroed first so every early return, including a null context or a failed allocation, leaves
    // no stale count.
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || context->lowerIoTarget == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Allocated per call and freed before every return after this point.
    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(URB), kUrbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& block = urb->UrbControlVendorClassRequest;
    block.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    block.Hdr.Function = urbFunction;
    // Preset to a non-zero value, so if the lower stack never writes the header status the answer
    // read back is non-zero rather than success.
    block.Hdr.Status = USBD_STATUS(0xFFFFFFFF);
    block.TransferFlags = transferFlags;
    block.TransferBufferLength = length;
    block.TransferBuffer = transferBuffer;
    block.TransferBufferMDL = transferMdl;
    block.Request = request;
    block.Value = value;
    block.Index = index;

    WDF_MEMORY_DESCRIPTOR argument1;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&argument1, urb, sizeof(URB));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // With 0 the send options carry no time-out at all, so the send can wait without limit.
    if (timeoutMs != 0) WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
    NTSTATUS status = WdfIoTargetSendInternalIoctlOthersSynchronously(
        context->lowerIoTarget, nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB, &argument1, nullptr, nullptr, &options, nullptr);
    // Read after the synchronous send has returned, when the lower stack is done with the URB.
    USBD_STATUS answer = block.Hdr.Status;

    if (!suppressEventLog && wantsEvent(context->options, status, answer)) {
        // 255 UTF-16 units; FormatHex is given the size in bytes.
        WCHAR text[kEventTextBytes / sizeof(WCHAR)];
        // Eight values, one for each placeholder in the format, in the same order; the last is the
        // length the lower stack wrote back.
        const ULONG numbers[] = {request, value, index, length, transferFlags, ULONG(status), ULONG(answer),
                                 block.TransferBufferLength};
        // The event is written only when the text formatted; a formatting failure drops it, and
        // the transfer's status is still returned.
        if (NT_SUCCESS(text::FormatHex(text, sizeof(text),
                                       "ERRORWDF: bR:0x%X, wV:0x%X, wI:0x%X, wL:0x%X, fl:0x%X, st:0x%x, us:0x%x, "
                                       "br:0x%X",
                                       numbers, std::size(numbers)))) {
            ULONG eventId = context->options != nullptr ? context->options->vendorRequestEventId
                                                        : kBulkEventDeviceErrorCode;
            kx7utils_LogEvent(context->ownDeviceObject, eventId, text, 0);
        }
    }

    // Both outputs are filled after logging, on success and failure alike, so a failed send still
    // reports its USBD status and transferred length.
    if (usbdStatus != nullptr) *usbdStatus = answer;
    if (bytesTransferred != nullptr) *bytesTransferred = block.TransferBufferLength;
    ExFreePoolWithTag(urb, kUrbTag);
    return status;
}

// requestType 0 picks the vendor table and any other value the class table; the recipient indexes
// it, e.g. requestType 1 with recipient 2 gives URB_FUNCTION_CLASS_ENDPOINT.
bool VendorOrClassUrbFunction(ULONG requestType, ULONG recipient, USHORT* function) {
    static constexpr USHORT kVendor[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                         URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    static constexpr USHORT kClass[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                        URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    // Checked before indexing so the four-entry tables are never read past their end; *function is
    // left untouched on refusal.
    if (recipient > 3) return false;
    *function = requestType == 0 ? kVendor[recipient] : kClass[recipient];
    return true;
}

// Example: 0 and 7000 both give 5000, while 1200 stays 1200.
ULONG ClampVendorRequestTimeout(ULONG timeoutMs) {
    return timeoutMs == 0 || timeoutMs > kMaxVendorRequestTimeoutMs ? kMaxVendorRequestTimeoutMs : timeoutMs;
}

NTSTATUS IoctlClassOrVendorRequest(WDFDEVICE device, const VENDOR_OR_CLASS_REQUEST_RECORD* record, PIRP irp,
                                   UCHAR directionIn, ULONG64* information) {
    if (irp == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    if (information != nullptr) *information = 0;
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;

    VendorRequestInfo info{};
    info.requestType = record->requestType;
    info.recipient = record->recipient;
    info.request = record->request;
    info.value = record->value;
    info.index = record->index;
    info.timeoutMs = ClampVendorRequestTimeout(record->timeoutMs);
    info.directionIn = directionIn ? TRUE : FALSE;
    // The IRP's MDL is the data stage as it stands; its byte count becomes wLength, and with no
    // MDL the transfer has no data stage.
    info.mdl = irp->MdlAddress;
    info.length = info.mdl != nullptr ? MmGetMdlByteCount(info.mdl) : 0;
    USHORT function;
    if (!VendorOrClassUrbFunction(info.requestType, info.recipient, &function)) return STATUS_INVALID_PARAMETER;
    // IN transfers accept a short answer, so a device returning fewer bytes than wLength still
    // succeeds with the smaller count.
    ULONG flags = info.directionIn ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;

    // The intercept sees the request before anything reaches the device.
    if (context->vendorRequestIntercept != nullptr) {
        BOOLEAN handled = FALSE;
        ULONG64 handledInformation = 0;
        NTSTATUS status = context->vendorRequestIntercept(device, context->vendorRequestInterceptContext, info, irp,
                                                          &handled, &handledInformation);
        // A handled request returns the intercept's status, and its information is passed on only
        // when that status is success.
        if (handled) {
            if (information != nullptr) *information = NT_SUCCESS(status) ? handledInformation : 0;
            return status;
        }
        // Not handled but failed: the request is never sent.
        if (!NT_SUCCESS(status)) return status;
    }

    ULONG transferred = 0;
    // Event logging is on and the USBD status is not requested, so a device error on a successful
    // send returns success with the transferred count.
    NTSTATUS status = ControlVendorOrClassRequest(device, function, info.request, info.value, info.index, flags,
                                                  nullptr, info.mdl, info.length, &transferred, info.timeoutMs,
                                                  nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    if (information != nullptr) *information = transferred;
    return STATUS_SUCCESS;
}

}  // namespace driverutils
