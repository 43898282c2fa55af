// A child's internal requests: the URBs its HID stack sends, handled here
// or passed to the physical device through the parent.
//
// One unit's HID stack must never disturb the others: port resets and
// cycles would reach the one device every unit lives on, so the child
// completes them itself (the parent does its own recovery), and it never
// idles the device either.
#include <algorithm>
#include <cstring>

#include "driverutils/usb_control.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/io_target.h"
#include "qzHidFsimBus/children/child_requests.h"
#include "qzHidFsimBus/identity/products.h"

namespace fsimbus {
namespace {

constexpr ULONG kIoctlSubmitIdleNotification = 0x00220027;
constexpr USHORT kUrbFunctionControlTransferEx = 0x0032;
constexpr USHORT kUrbFunctionGetStatusFromEndpoint = 0x0015;
constexpr USHORT kUrbFunctionSyncClearStall = 0x0031;
constexpr UCHAR kGetReport = 0x01;
constexpr USHORT kVendorReadFeature = 0x03F3;
constexpr ULONG kVendorReadReportBytes = 64;
constexpr ULONG kVendorReadMaxCount = 62;
constexpr ULONG kVendorAnswerBytes = 65;
constexpr UCHAR kEepromReadRequest = 0x52;
constexpr ULONG kVendorReadTimeoutMs = 500;
constexpr ULONG kVendorAnswerTag = MakeTag("QZva");

// The quadrant 1&2's EEPROM read through GET_REPORT of feature 0xF3: the
// report names the item (byte 1), the offset (bytes 2-3) and the count
// (byte 4); the answer comes back in the same report.
bool isVendorRead(const PDO_DEVICE_DATA* data, const URB* urb) {
    if (data->childType != kChildVardenQuadrant12 || urb->UrbHeader.Function != URB_FUNCTION_CLASS_INTERFACE) {
        return false;
    }
    const auto& r = urb->UrbControlVendorClassRequest;
    return (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0 && r.Request == kGetReport &&
           r.Value == kVendorReadFeature && r.TransferBufferLength == kVendorReadReportBytes &&
           r.TransferBuffer != nullptr;
}

void vendorRead(PDO_DEVICE_DATA* data, WDFREQUEST request, URB* urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    auto* report = static_cast<UCHAR*>(r.TransferBuffer);
    const USHORT index = report[1];
    const USHORT value = USHORT(report[2] | (report[3] << 8));
    const ULONG count = report[4];
    if (count < 1 || count > kVendorReadMaxCount) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    auto* answer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kVendorAnswerBytes, kVendorAnswerTag));
    if (answer == nullptr) {
        WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    std::memset(answer, 0, kVendorAnswerBytes);
    ULONG transferred = 0;
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        data->parent, URB_FUNCTION_VENDOR_DEVICE, kEepromReadRequest, value, index,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, answer, nullptr, count + 1, &transferred,
        kVendorReadTimeoutMs, nullptr, 1);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(answer, kVendorAnswerTag);
        WdfRequestComplete(request, status);
        return;
    }
    const ULONG given = std::min<ULONG>(answer[0], kVendorReadMaxCount);
    std::memset(report, 0, kVendorReadReportBytes);
    report[0] = UCHAR(kVendorReadFeature & 0xFF);
    report[1] = UCHAR(given);
    std::memcpy(report + 2, answer + 1, given);
    ExFreePoolWithTag(answer, kVendorAnswerTag);
    r.TransferBufferLength = kVendorReadReportBytes;
    r.Hdr.Status = USBD_STATUS_SUCCESS;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kVendorReadReportBytes);
}

// The child's pipe is the parent's interrupt IN pipe under another name:
// a request on either handle must never reach the pipe every unit reads.
bool namesOwnPipe(const PDO_DEVICE_DATA* data, PFDO_DATA fdo, const URB* urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case kUrbFunctionSyncClearStall: {
            const USBD_PIPE_HANDLE pipe = urb->UrbPipeRequest.PipeHandle;
            return pipe != nullptr && (pipe == data->emulatedInPipe || pipe == fdo->inPipeHandle);
        }
        default: return false;
    }
}

PURB urbOf(WDFREQUEST request) {
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(request))->Parameters.Others.Argument1);
}

using UrbHandler = NTSTATUS (*)(WDFDEVICE, WDFREQUEST, PFDO_DATA, PURB, bool*);

UrbHandler handlerFor(USHORT function) {
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: return &SelectConfiguration;
        case URB_FUNCTION_SELECT_INTERFACE: return &SelectInterface;
        case URB_FUNCTION_CONTROL_TRANSFER:
        case URB_FUNCTION_CLASS_INTERFACE:
        case kUrbFunctionControlTransferEx: return &ServiceControlRequest;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return &ServiceInterruptRequest;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return &ServiceGetDescriptorRequest;
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case kUrbFunctionGetStatusFromEndpoint: return &ServiceGetStatus;
        default: return nullptr;
    }
}

}  // namespace

void SendToParentAndForget(PFDO_DATA fdo, WDFREQUEST request) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(request, fdo->ioTarget, &options)) WdfRequestComplete(request, WdfRequestGetStatus(request));
}

void ChildDeviceEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
    WDFDEVICE child = WdfIoQueueGetDevice(queue);
    PDO_DEVICE_DATA* data = PdoGetData(child);
    PFDO_DATA fdo = FdoGetData(data->parent);
    if (InterlockedCompareExchange(&data->connected, 0, 0) == 0) {
        // An abort of the child's own pipe still ends its waiting transfers:
        // a HID stack stopping on a unit being removed waits for them.
        auto* urb = code == IOCTL_INTERNAL_USB_SUBMIT_URB ? urbOf(request) : nullptr;
        if (urb != nullptr && namesOwnPipe(data, fdo, urb)) {
            bool handled = false;
            WdfRequestCompleteWithInformation(request, ServiceOwnPipeRequest(child, request, fdo, urb, &handled), 0);
            return;
        }
        WdfRequestComplete(request, STATUS_NO_SUCH_DEVICE);
        return;
    }
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        switch (code) {
            case IOCTL_INTERNAL_USB_RESET_PORT:
            case IOCTL_INTERNAL_USB_CYCLE_PORT: WdfRequestComplete(request, STATUS_SUCCESS); return;
            case kIoctlSubmitIdleNotification: WdfRequestComplete(request, STATUS_NOT_SUPPORTED); return;
            default: SendToParentAndForget(fdo, request); return;
        }
    }
    PURB urb = urbOf(request);
    if (urb == nullptr) {
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (isVendorRead(data, urb)) {
        vendorRead(data, request, urb);
        return;
    }
    UrbHandler handler = namesOwnPipe(data, fdo, urb) ? &ServiceOwnPipeRequest : handlerFor(urb->UrbHeader.Function);
    if (handler == nullptr) {
        SendToParentAndForget(fdo, request);
        return;
    }
    bool handled = false;
    const NTSTATUS status = handler(child, request, fdo, urb, &handled);
    if (!handled) WdfRequestCompleteWithInformation(request, status, 0);
}

}  // namespace fsimbus
