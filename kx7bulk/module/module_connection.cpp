// Connecting to the module's loader and leaving it: the bridge's control
// lines hold the module in its loader and restart it, the bridge follows
// the loader's baud, the probe byte 0x33 is answered 0x01 once the loader
// listens, and the module and the bridge then switch to the target baud
// together.
#include <algorithm>

#include "kx7bulk/module/module_clock.h"
#include "kx7bulk/module/module_link.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

constexpr ULONG kConnectAttempts = 5;
constexpr ULONG kProbeSendTimeoutMs = 1000;
constexpr ULONG kBaudSwitchTimeoutMs = 100;
constexpr ULONG kDisconnectSettleMs = 250;
constexpr ULONG kProbeAnswerBytes = 2;

NTSTATUS bridgeOut(WDFDEVICE device, UCHAR request, USHORT value, USHORT index = 0) {
    return FirmwareSendVendorRequest(device, 0, request, value, index, kVendorTimeoutMs, nullptr, 0);
}

// The bridge's UART at `baud`, as it reads it back.
NTSTATUS setBridgeBaud(WDFDEVICE device, ULONG baud) {
    NTSTATUS status = bridgeOut(device, kBridgeSetBaud, USHORT(baud & 0xFFFF), USHORT(baud >> 16));
    if (!NT_SUCCESS(status)) return status;
    ULONG readBack = 0;
    status = FirmwareSendVendorRequest(device, kVendorDirectionIn, kBridgeGetBaud, 0, 0, kVendorTimeoutMs, &readBack,
                                       sizeof readBack);
    if (!NT_SUCCESS(status)) return status;
    return readBack == baud ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// The divisor of the module's baud switch; 0 for a baud it cannot take.
USHORT divisorFor(ULONG baud, ULONG clockSelector) {
    const bool fast = clockSelector == 32;
    switch (baud) {
        case 115200: return fast ? 4375 : 2092;
        case 57600: return fast ? 8750 : 4375;
        case 19200: return fast ? 26635 : 13317;
        default: return 0;
    }
}

void setConnected(BT_MODULE_CAPS* module, LONG value) { InterlockedExchange(&module->moduleConnected, value); }

// Sends the probe until the loader answers or `timeoutMs` has passed.
// The answer-expected flag is set before every probe: whatever packet
// comes first takes the flag, and a stray one must not leave the next
// probe's answer unheard.
NTSTATUS probeLoader(WDFDEVICE device, PFDO_DATA fdo, const BT_MODULE_CAPS& module, ULONG timeoutMs,
                     const MODULE_BUFFERS& buffers, bool* listening) {
    *listening = false;
    const UCHAR probe[kProbeAnswerBytes] = {kModuleFrameStart, kModuleProbe};
    const ULONG pollMs = std::max<ULONG>(module.baseDelayMs / 2, 1);
    const ULONGLONG start = ModuleClockNow();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    while (ModuleElapsedMs(start) < timeoutMs) {
        ExpectBulkAnswer(fdo);
        ULONG written = 0;
        status = FirmwareSendBulk(device, probe, sizeof probe, kProbeSendTimeoutMs, 1, &written);
        if (IsDeviceGone(status)) break;
        if (NT_SUCCESS(status)) {
            ULONG received = 0;
            buffers.answer[0] = buffers.answer[1] = 0;
            const NTSTATUS answer = GetBulkData(device, pollMs, kProbeAnswerBytes, buffers.answer, &received);
            if (NT_SUCCESS(answer) && received >= kProbeAnswerBytes && buffers.answer[0] == UCHAR(module.answerId) &&
                buffers.answer[1] == kModuleAck) {
                *listening = true;
                status = STATUS_SUCCESS;
                break;
            }
            status = STATUS_UNSUCCESSFUL;
        }
        ModuleSleep(pollMs);
    }
    ForgetBulkAnswer(fdo);
    return status;
}

NTSTATUS connectOnce(WDFDEVICE device, PFDO_DATA fdo, BT_MODULE_CAPS* module, ULONG initialBaud, ULONG targetBaud,
                     ULONG clockSelector, ULONG timeoutMs, const MODULE_BUFFERS& buffers) {
    NTSTATUS status = bridgeOut(device, kBridgeLoaderLine, kBridgeLineAsserted);
    if (!NT_SUCCESS(status)) return status;
    status = bridgeOut(device, kBridgeResetLine, kBridgeLineAsserted);
    if (!NT_SUCCESS(status)) return status;
    ModuleSleep(module->postResetDelayMs);
    status = setBridgeBaud(device, initialBaud);
    if (!NT_SUCCESS(status)) return status;
    status = bridgeOut(device, kBridgeResetLine, 0);
    if (!NT_SUCCESS(status)) return status;

    bool listening = false;
    status = probeLoader(device, fdo, *module, timeoutMs, buffers, &listening);
    if (!listening) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    setConnected(module, 1);

    ModuleSleep(module->baseDelayMs);
    status = BTDisplayQNSetUARTBaudRate(device, kBaudSwitchTimeoutMs, targetBaud, clockSelector, buffers);
    if (!NT_SUCCESS(status)) {
        setConnected(module, 0);
        return status;
    }
    ModuleSleep(module->baseDelayMs);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BTDisplayQNSetUARTBaudRate(WDFDEVICE device, ULONG timeoutMs, ULONG baud, ULONG clockSelector,
                                    const MODULE_BUFFERS& buffers) {
    const USHORT divisor = divisorFor(baud, clockSelector);
    if (divisor == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const UCHAR payload[4] = {UCHAR(divisor), UCHAR(divisor >> 8), 0, 0};
    ULONG answerLength = 0;
    NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(device, timeoutMs, kModuleSetBaud, payload, sizeof payload,
                                                            kAnswerAck, buffers, &answerLength);
    if (!NT_SUCCESS(status)) return status;
    return setBridgeBaud(device, baud);
}

NTSTATUS BTDisplayQNConnectToTopboard(WDFDEVICE device, ULONG initialBaud, ULONG targetBaud, ULONG clockSelector,
                                      ULONG timeoutMs, const MODULE_BUFFERS& buffers) {
    PFDO_DATA fdo = FdoGetData(device);
    BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if (!fdo->caps.btDisplayModule || module == nullptr) return STATUS_UNSUCCESSFUL;
    driverutils::KernelMutexHold hold(&fdo->moduleMutex);
    if (InterlockedCompareExchange(&module->moduleConnected, 0, 0) != 0) return STATUS_SUCCESS;
    // The last mode the driver set or read: a device in mode 1 sends its
    // own packets, which would be taken for the loader's answers.
    if (fdo->caps.bulkModeSupported && InterlockedCompareExchange(&fdo->bulkMode, 0, 0) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (buffers.size < 2 || buffers.frame == nullptr || buffers.answer == nullptr || buffers.pattern == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt != 0) {
            status = bridgeOut(device, kBridgeLoaderLine, 0);
            if (IsDeviceGone(status)) return status;
        }
        status = connectOnce(device, fdo, module, initialBaud, targetBaud, clockSelector, timeoutMs, buffers);
        if (NT_SUCCESS(status) || IsDeviceGone(status)) return status;
    }
    return status;
}

NTSTATUS BTDisplayQNDisconnectFromTopboard(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if (!fdo->caps.btDisplayModule || module == nullptr) return STATUS_UNSUCCESSFUL;
    driverutils::KernelMutexHold hold(&fdo->moduleMutex);
    if (InterlockedCompareExchange(&module->moduleConnected, 0, 0) == 0) return STATUS_SUCCESS;
    ModuleSleep(kDisconnectSettleMs);
    const NTSTATUS status = bridgeOut(device, kBridgeLoaderLine, 0);
    if (NT_SUCCESS(status)) setConnected(module, 0);
    ModuleSleep(kDisconnectSettleMs);
    return status;
}

}  // namespace kx7bulk
