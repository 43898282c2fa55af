/*
 * Sends a device into its bootloader and provides the synchronous bulk OUT helper the reboot uses.
 * RebootToDfuMode picks a command from the product code. The choice is one of two class SET_REPORT
 * feature writes built in pool memory, or one of two bulk frames sent through SendBulkBufferSync
 * on the caller's request. The helper wraps the buffer in a bulk URB held in WDF memory, formats
 * the request for it and sends it synchronously to the USB target. It returns the request's status
 * and leaves completion to the caller.
 */
#include "PelHidUsbDeviceLower/serial/reboot.h"

#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_device.h"

namespace pelhid {

namespace {

constexpr ULONG kRebootBufferTag = MakeTag("PHrb");
constexpr ULONG kUrbTag = MakeTag("PHur");
// Room for the bulk URB; the buffer is zeroed before use, so URB fields not set explicitly stay 0.
constexpr ULONG kUrbBytes = 128;
constexpr ULONG kMinimumReportBytes = 5;

enum class RebootCommand { None, FeatureF2, FeatureF1, Bulk32, Bulk64 };

RebootCommand commandFor(ULONG productCode) {
    switch (productCode) {
        // Codes without a case here, such as 12, 23 and 24, get None, and the request is refused.
        case 4: case 7: case 8: case 9: case 10: case 16: case 21: case 28: case 29: case 30: case 31: case 34: case 35:
            return RebootCommand::FeatureF2;
        case 38: return RebootCommand::FeatureF1;
        case 5: return RebootCommand::Bulk32;
        case 13: case 14: case 18: case 19: case 25: case 26: return RebootCommand::Bulk64;
        default: return RebootCommand::None;
    }
}

// Allocates the full feature-report size, zeroes it and puts the command in the first bytes. The
// caller's 5-byte minimum guarantees that the longer, five-byte command fits. The buffer is freed
// after the synchronous transfer, whatever its status.
NTSTATUS sendFeature(PDEVICE_EXTENSION extension, RebootCommand command, ULONG length) {
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kRebootBufferTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, length);
    USHORT value;
    if (command == RebootCommand::FeatureF2) {
        const UCHAR bytes[] = {0xF2, 0x9C, 0x3A, 0x01, 0x3F};
        std::memcpy(buffer, bytes, sizeof bytes);
        // HID SET_REPORT wValue: report type 3 (feature) in the high byte and report ID 0xF2 in
        // the low byte, matching the buffer's first byte.
        value = 0x03F2;
    } else {
        const UCHAR bytes[] = {0xF1, 0x01, 0x3F};
        std::memcpy(buffer, bytes, sizeof bytes);
        value = 0x03F1;
    }
    ULONG transferred = 0;
    // Request 0x09 is the HID class SET_REPORT, sent OUT to interface 0 with the 500 ms reboot
    // time-out.
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        extension->device, URB_FUNCTION_CLASS_INTERFACE, 0x09, value, 0, USBD_TRANSFER_DIRECTION_OUT, buffer, nullptr,
        length, &transferred, kRebootTimeoutMs, nullptr, 0);
    ExFreePoolWithTag(buffer, kRebootBufferTag);
    return status;
}

// The zeroed 64-byte frame carries the command in its first bytes. The 32-byte command sends only
// the first half of the frame; the other command sends all 64 bytes.
NTSTATUS sendBulk(PDEVICE_EXTENSION extension, WDFREQUEST request, RebootCommand command) {
    if (!extension->outPipe.recorded || extension->outPipe.usbdHandle == nullptr) return STATUS_INVALID_DEVICE_STATE;
    UCHAR frame[64] = {};
    ULONG length;
    if (command == RebootCommand::Bulk32) {
        frame[0] = 0x04;
        length = 32;
    } else {
        frame[0] = 0x0A;
        frame[1] = 0x01;
        length = 64;
    }
    return SendBulkBufferSync(extension, request, frame, length, TRUE, kRebootTimeoutMs);
}

}  // namespace

NTSTATUS RebootToDfuMode(PDEVICE_EXTENSION extension, WDFREQUEST request, BOOLEAN* handled) {
    // Set before any check, so the caller treats the request as answered even when this returns an
    // error.
    if (handled != nullptr) *handled = TRUE;
    const ULONG length = extension->caps.featureReportSize;
    // Checked for every product, including the bulk ones that never use this length.
    if (length < kMinimumReportBytes) return STATUS_INVALID_DEVICE_STATE;
    const RebootCommand command = commandFor(extension->productCode);
    NTSTATUS status;
    switch (command) {
        case RebootCommand::FeatureF2:
        case RebootCommand::FeatureF1: status = sendFeature(extension, command, length); break;
        case RebootCommand::Bulk32:
        case RebootCommand::Bulk64: status = sendBulk(extension, request, command); break;
        default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "reboot to DFU (code {}): {:#x}",
               extension->productCode, ULONG(status));
    return status;
}

NTSTATUS SendBulkBufferSync(PDEVICE_EXTENSION extension, WDFREQUEST request, PVOID buffer, ULONG length,
                            BOOLEAN withTimeout, ULONG timeoutMs) {
    if (!extension->outPipe.recorded || extension->outPipe.usbdHandle == nullptr || extension->usbDevice == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (withTimeout) {
        // The timer is allocated on the request before the time-out is set; if that allocation
        // fails, nothing is sent and its status is returned.
        const NTSTATUS timer = WdfRequestAllocateTimer(request);
        if (!NT_SUCCESS(timer)) return timer;
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
    }
    WDFMEMORY urbMemory = nullptr;
    PVOID urbBuffer = nullptr;
    NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kUrbTag, kUrbBytes, &urbMemory, &urbBuffer);
    // Any creation failure is reported as STATUS_INSUFFICIENT_RESOURCES rather than the status
    // WdfMemoryCreate gave.
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urbBuffer, 0, kUrbBytes);
    auto* urb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(urbBuffer);
    urb->Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->PipeHandle = extension->outPipe.usbdHandle;
    // No direction-in flag, so the transfer goes host to device. The caller's buffer is used in
    // place and must stay valid until the synchronous send returns.
    urb->TransferFlags = 0;
    urb->TransferBuffer = buffer;
    urb->TransferBufferLength = length;
    status = WdfUsbTargetDeviceFormatRequestForUrb(extension->usbDevice, request, urbMemory, nullptr);
    if (NT_SUCCESS(status)) {
        const BOOLEAN sent = WdfRequestSend(request, WdfUsbTargetDeviceGetIoTarget(extension->usbDevice), &options);
        // With the synchronous option the send has finished when WdfRequestSend returns, so the
        // request's status is final here; a FALSE return with a success status still counts as a
        // failure.
        status = WdfRequestGetStatus(request);
        if (!sent && NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    }
    // The URB memory is deleted on every path once it exists, including after a failed format.
    WdfObjectDelete(urbMemory);
    return status;
}

}  // namespace pelhid
