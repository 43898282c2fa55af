/*
 * Sends every DFU class request through one helper. The helper addresses the DFU interface by its
 * bInterfaceNumber, sets the direction flags and traces the outcome. The public functions only
 * normalise their optional outputs and buffers before calling it. Outputs are zeroed before the
 * transfer, so a failed request leaves a known value. DfuDnload also traces its payload: a one- or
 * five-byte block 0 as a DfuSe command with its address, any other payload byte by byte at the
 * verbose level.
 */
#include "PelDFUDevice_VST/protocol/dfu_requests.h"

#include <cstring>

#include "PelDFUDevice_VST/device/trace_flags.h"
#include "driverutils/usb_control.h"

namespace peldfu {
namespace {

using core::trace::TRACE_LEVEL_INFORMATION;
using core::trace::TRACE_LEVEL_VERBOSE;

// Indexed by the DfuRequest values 0..6; anything larger traces as "?".
const char* requestName(UCHAR request) {
    static constexpr const char* kNames[] = {"DFU_DETACH",   "DFU_DNLOAD",   "DFU_UPLOAD", "DFU_GETSTATUS",
                                             "DFU_CLRSTATUS", "DFU_GETSTATE", "DFU_ABORT"};
    return request < std::size(kNames) ? kNames[request] : "?";
}

// One class request to the DFU interface.
NTSTATUS sendDfuRequest(WDFDEVICE device, UCHAR request, USHORT value, bool in, PVOID buffer, ULONG length,
                        PULONG transferred) {
    // Zeroed first so the early return for a missing interface descriptor also reports no bytes.
    if (transferred != nullptr) *transferred = 0;
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    if (context == nullptr || context->dfuInterfaceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const USHORT index = context->dfuInterfaceDescriptor->bInterfaceNumber;
    // An IN answer shorter than wLength does not fail the transfer. DfuGetStatus and DfuGetState
    // rely on their pre-zeroed buffers for the bytes not sent.
    const ULONG flags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    ULONG moved = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // A zero length passes no buffer, so there is no data stage even when a buffer pointer was
    // given.
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_CLASS_INTERFACE, request, value,
                                                               index, flags, length != 0 ? buffer : nullptr, nullptr,
                                                               length, &moved, kDfuRequestTimeoutMs, &usbd, TRUE);
    DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceDfuRequests, "{} wValue {} wLength {}: status 0x{:08X}, {} bytes, usbd 0x{:08X}",
              requestName(request), value, length, ULONG(status), moved, ULONG(usbd));
    // A failed transfer reports 0 bytes even if the stack counted some as moved.
    if (transferred != nullptr) *transferred = NT_SUCCESS(status) ? moved : 0;
    return status;
}

}  // namespace

NTSTATUS DfuDetach(WDFDEVICE device, USHORT timeoutMs) {
    return sendDfuRequest(device, DFU_DETACH, timeoutMs, false, nullptr, 0, nullptr);
}

NTSTATUS DfuDnload(WDFDEVICE device, const void* data, ULONG length, USHORT blockNumber) {
    // The DfuSe command trace needs the information level. Any other case falls to the verbose
    // branch, which writes one trace line per byte, so a long block produces as many lines as it
    // has bytes.
    if (core::trace::enabled(TRACE_LEVEL_INFORMATION, kTraceDfuRequests) && blockNumber == 0 &&
        (length == 1 || length == 5) && data != nullptr) {
        // DfuSe commands: the command byte and its address.
        const auto* bytes = static_cast<const UCHAR*>(data);
        DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceDfuRequests, "DfuSe command {:02X} {:02X} {:02X} {:02X} {:02X}",
                  bytes[0], length == 5 ? bytes[1] : 0, length == 5 ? bytes[2] : 0, length == 5 ? bytes[3] : 0,
                  length == 5 ? bytes[4] : 0);
    } else if (core::trace::enabled(TRACE_LEVEL_VERBOSE, kTraceDfuRequests) && data != nullptr) {
        const auto* bytes = static_cast<const UCHAR*>(data);
        for (ULONG i = 0; i < length; ++i) {
            DFU_TRACE(TRACE_LEVEL_VERBOSE, kTraceDfuRequests, "DNLOAD block {} byte {}: {:02X}", blockNumber, i,
                      bytes[i]);
        }
    }
    // A null data pointer forces wLength 0 whatever length says.
    return sendDfuRequest(device, DFU_DNLOAD, blockNumber, false, const_cast<void*>(data), data ? length : 0,
                          nullptr);
}

NTSTATUS DfuUpload(WDFDEVICE device, void* buffer, ULONG length, USHORT blockNumber, PULONG transferred) {
    ULONG ignored;
    if (transferred == nullptr) transferred = &ignored;
    *transferred = 0;
    // A null buffer becomes a zero-length request instead of a transfer into null.
    if (buffer == nullptr) length = 0;
    return sendDfuRequest(device, DFU_UPLOAD, blockNumber, true, buffer, length, transferred);
}

NTSTATUS DfuGetStatus(WDFDEVICE device, DFU_STATUS_ANSWER* answer, PULONG pollTimeout) {
    DFU_STATUS_ANSWER local{};
    if (answer == nullptr) answer = &local;
    std::memset(answer, 0, sizeof(*answer));
    if (pollTimeout != nullptr) *pollTimeout = 0;
    NTSTATUS status = sendDfuRequest(device, DFU_GETSTATUS, 0, true, answer, sizeof(*answer), nullptr);
    // Computed even after a failure, when the zeroed answer gives 0 ms. Example: poll bytes 0x10
    // 0x27 0x00 give 0x2710, that is 10000 ms.
    const ULONG timeout = DfuPollTimeoutOf(*answer);
    if (pollTimeout != nullptr) *pollTimeout = timeout;
    DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceDfuRequests, "DFU_GETSTATUS: {} {} poll {} ms",
              DfuStatusName(answer->bStatus), DfuStateName(answer->bState), timeout);
    return status;
}

NTSTATUS DfuClrStatus(WDFDEVICE device) {
    return sendDfuRequest(device, DFU_CLRSTATUS, 0, false, nullptr, 0, nullptr);
}

NTSTATUS DfuGetState(WDFDEVICE device, PUCHAR state) {
    UCHAR local = 0;
    if (state == nullptr) state = &local;
    *state = 0;
    // One byte in. On failure *state stays 0, which reads as appIDLE.
    return sendDfuRequest(device, DFU_GETSTATE, 0, true, state, 1, nullptr);
}

NTSTATUS DfuAbort(WDFDEVICE device) { return sendDfuRequest(device, DFU_ABORT, 0, false, nullptr, 0, nullptr); }

}  // namespace peldfu
