// Detection tries the module's loader at 9600 baud (a module clocked for
// selector 16) and then at 19200 (selector 32), up to five rounds, and
// keeps the link values that connected. The bulk-answer probe then checks,
// once per device, that a switch to bulk mode 1 is answered.
#include "kx7bulk/module/module_detection.h"

#include <cstring>

#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/module/module_identity.h"
#include "kx7bulk/module/module_link.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/core/trace.h"

namespace kx7bulk {

namespace {

constexpr ULONG kDetectionRounds = 5;
constexpr ULONG kTargetBaud = 115200;
// Each entry is clock selector, initial baud and target baud, in that order, as used at detection.
constexpr MODULE_LINK kLinks[] = {{16, 9600, kTargetBaud}, {32, 19200, kTargetBaud}};
constexpr ULONG kProbeAnswerWaitMs = 3000;
constexpr UCHAR kBulkModeAnswerFirstByte = 1;

void trace(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceUsb, "qzhbulk", "display module {}: {:#x}", what,
               ULONG(status));
}

enum class ProbeOutcome { Answered, NotAnswered, ModeSwitchFailed };

// One switch to bulk mode 1 and the wait for the device's answer to it;
// the device goes back to mode 0 afterwards whatever came.
ProbeOutcome probeBulkAnswer(WDFDEVICE device, PFDO_DATA fdo, const MODULE_BUFFERS& buffers) {
    // An answer counts only if it has exactly this many bytes.
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    // Set before the switch to mode 1, so the answer to the switch itself is caught; it is cleared
    // on both the failing and the waiting path.
    ExpectBulkAnswer(fdo);
    NTSTATUS status = SetBulkMode(device, 1);
    if (!NT_SUCCESS(status)) {
        ForgetBulkAnswer(fdo);
        trace("probe: bulk mode 1", status);
        return ProbeOutcome::ModeSwitchFailed;
    }
    // Cleared so that a first byte of 1 left over from an earlier exchange cannot pass as an
    // answer.
    std::memset(buffers.answer, 0, buffers.size);
    ULONG received = 0;
    status = WaitForBulkAnswer(device, buffers.answer, answerLength, kProbeAnswerWaitMs, &received);
    ForgetBulkAnswer(fdo);
    const bool answered = NT_SUCCESS(status) && received == answerLength && buffers.answer[0] == kBulkModeAnswerFirstByte;
    if (!answered) trace("probe: no bulk-mode answer", status);
    // Mode 0 is restored even after an answer. If this fails, the result is ModeSwitchFailed and
    // the answer is not recorded.
    status = SetBulkMode(device, 0);
    if (!NT_SUCCESS(status)) {
        trace("probe: bulk mode 0", status);
        return ProbeOutcome::ModeSwitchFailed;
    }
    return answered ? ProbeOutcome::Answered : ProbeOutcome::NotAnswered;
}

// The serial-mode workaround: a device that missed its bulk-mode answer
// gets a second chance after the module has been connected and left once
// more. Failures are only traced.
void runBulkAnswerProbe(WDFDEVICE device, PFDO_DATA fdo, const MODULE_LINK& link, const MODULE_BUFFERS& buffers) {
    // Leaves any link the detection made. The probe then ends in mode 0, which lets the following
    // connect pass its bulk-mode check.
    NTSTATUS status = BTDisplayQNDisconnectFromTopboard(device);
    if (!NT_SUCCESS(status)) return trace("probe: disconnect", status);
    ProbeOutcome outcome = probeBulkAnswer(device, fdo, buffers);
    if (outcome == ProbeOutcome::NotAnswered) {
        status = BTDisplayQNConnectToTopboard(device, link.initialBaud, link.targetBaud, link.clockSelector,
                                              kModuleConnectTimeoutMs, buffers);
        if (!NT_SUCCESS(status)) return trace("probe: connect", status);
        status = BTDisplayQNDisconnectFromTopboard(device);
        if (!NT_SUCCESS(status)) return trace("probe: disconnect", status);
        outcome = probeBulkAnswer(device, fdo, buffers);
    }
    // Only a received answer sets the flag, so a failed switch or a second miss leaves the probe
    // to run again at the next detection.
    if (outcome == ProbeOutcome::Answered) fdo->caps.bulkAnswerProbed = 1;
}

}  // namespace

NTSTATUS BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if (!fdo->caps.btDisplayModule || module == nullptr) return STATUS_UNSUCCESSFUL;
    ModuleOperationHold operation(fdo);
    // The buffers are given back by the destructor on every return below.
    ModuleBuffers taken(device);
    if (!NT_SUCCESS(taken.status())) return taken.status();
    const MODULE_BUFFERS& buffers = taken.buffers();

    // Starts at 1 so that a failed status read does not stop detection; only a successful read of
    // 0 means no module.
    USHORT bridge = 1;
    NTSTATUS status = ReadBridgeStatus(device, &bridge);
    if (NT_SUCCESS(status) && bridge == 0) {
        trace("bridge reports no module", status);
        return STATUS_SUCCESS;
    }

    bool found = false;
    bool gone = false;
    // Up to five rounds over both links, that is ten connect attempts, ending at the first
    // connection or when the device is gone.
    for (ULONG round = 0; round < kDetectionRounds && !found && !gone; ++round) {
        for (const MODULE_LINK& link : kLinks) {
            status = BTDisplayQNConnectToTopboard(device, link.initialBaud, link.targetBaud, link.clockSelector,
                                                  kModuleConnectTimeoutMs, buffers);
            if (NT_SUCCESS(status)) {
                module->clockSelector = link.clockSelector;
                module->initialBaud = link.initialBaud;
                module->targetBaud = link.targetBaud;
                module->detectionDone = 1;
                found = true;
                break;
            }
            if (IsDeviceGone(status)) {
                gone = true;
                break;
            }
        }
    }
    // Without a connection the stored link values are zeroed, and those zeros are what the
    // bulk-answer probe receives.
    if (!found) {
        trace("not detected", status);
        module->clockSelector = 0;
        module->initialBaud = 0;
        module->targetBaud = 0;
    } else {
        ReadModuleIdentityAtDetection(device);
    }

    // The probe runs whether or not the module was found, but only once the device has not yet
    // answered it.
    if (!gone && fdo->caps.bulkModeSupported && fdo->caps.resetBulkModeAtStart && !fdo->caps.bulkAnswerProbed &&
        fdo->parameters.serialModeWorkaround != 0) {
        const MODULE_LINK detected{module->clockSelector, module->initialBaud, module->targetBaud};
        runBulkAnswerProbe(device, fdo, detected, buffers);
    }

    if (!gone) {
        // Has no effect on a module that is not connected.
        const NTSTATUS left = BTDisplayQNDisconnectFromTopboard(device);
        if (!NT_SUCCESS(left)) trace("disconnect", left);
    }
    // On failure, the status is that of the last connect attempt.
    return found ? STATUS_SUCCESS : status;
}

}  // namespace kx7bulk
