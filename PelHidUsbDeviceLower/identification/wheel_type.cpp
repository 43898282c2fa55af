/*
 * Sends two kinds of vendor USB control transfer to the device: the wheel-type query with retries,
 * and the one-shot wheel-type change. GetDeviceSupportedExFFBWheel owns the retry loop, and the
 * user-request variant is a single attempt of it. Pauses between attempts block the calling thread
 * with KeDelayExecutionThread.
 */
#include "PelHidUsbDeviceLower/identification/wheel_type.h"

#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/time.h"

namespace pelhid {

namespace {

constexpr ULONG kUserRequestTimeoutMs = 500;
constexpr ULONG kSetTypeTimeoutMs = 500;

// A negative interval means relative time in 100 ns units, so 20 ms becomes -200000.
void waitMs(ULONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

NTSTATUS GetDeviceSupportedExFFBWheel(WDFDEVICE device, USHORT value, ULONG attempts, ULONG timeoutMs,
                                      UCHAR answer[kWheelAnswerBytes]) {
    // The answer is cleared before the loop as well, so zero attempts return STATUS_SUCCESS with
    // an all-zero answer.
    std::memset(answer, 0, kWheelAnswerBytes);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG attempt = 0; attempt < attempts; ++attempt) {
        // The pause comes only between attempts, never before the first: three attempts wait
        // twice, 40 ms in all.
        if (attempt != 0) waitMs(kWheelTypeRetryDelayMs);
        // Clears any bytes that a short answer from the previous attempt left behind.
        std::memset(answer, 0, kWheelAnswerBytes);
        ULONG transferred = 0;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        status = driverutils::ControlVendorOrClassRequest(
            device, URB_FUNCTION_VENDOR_DEVICE, kWheelTypeRequest, value, 0,
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, answer, nullptr, kWheelAnswerBytes, &transferred,
            timeoutMs, &usbd, 0);
        if (NT_SUCCESS(status) && transferred == kWheelAnswerBytes && usbd == USBD_STATUS_SUCCESS) {
            return STATUS_SUCCESS;
        }
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceIdentification, kTraceComponent,
                   "wheel type attempt {}: {:#x}, {} bytes, usbd {:#x}", attempt + 1, ULONG(status), transferred,
                   ULONG(usbd));
        // A transfer that went through but came back short or with a USB error must not leave the
        // loop reporting success.
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    }
    // Wipes the partial bytes of the last failed attempt, so a caller never sees half an answer.
    std::memset(answer, 0, kWheelAnswerBytes);
    return status;
}

NTSTATUS GetDeviceSupportedExFFBWheelUserRequest(WDFDEVICE device, UCHAR value, UCHAR answer[kWheelAnswerBytes]) {
    return GetDeviceSupportedExFFBWheel(device, value, 1, kUserRequestTimeoutMs, answer);
}

NTSTATUS SetDeviceTypeFFBWheel(WDFDEVICE device, USHORT type) {
    // Type 0 is refused before any transfer is sent.
    if (type == 0) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG transferred = 0;
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        device, URB_FUNCTION_VENDOR_DEVICE, kSetWheelTypeRequest, type, 0, USBD_TRANSFER_DIRECTION_OUT, nullptr,
        nullptr, 0, &transferred, kSetTypeTimeoutMs, nullptr, 0);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceIdentification, kTraceComponent,
               "wheel type {} set: {:#x}", type, ULONG(status));
    return STATUS_SUCCESS;
}

}  // namespace pelhid
