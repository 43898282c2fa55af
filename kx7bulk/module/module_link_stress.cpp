// The link stress test, 0x222098: connect, read the whole store, disconnect
// and check the device's bulk-mode answer, over and over, reporting the
// first iteration that failed.
#include <cstring>

#include "kx7bulk/control/request_buffers.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/module/module_control.h"
#include "kx7bulk/module/module_link_stress.h"
#include "kx7bulk/module/nvds_common.h"
#include "kx7bulk/module/nvds_transfers.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/vendor_requests.h"

namespace kx7bulk {
namespace {

using namespace nvds;

// A request for more iterations than this is not run.
constexpr ULONG kMostIterations = 100;
constexpr ULONG kBulkAnswerWaitMs = 3000;
// Reported when the test does not run at all.
constexpr ULONG kNotRun = 0xFFFFFFFF;
// Taken from the high 16 bits of the control word.
constexpr ULONG kEndInBulkModeZero = 0x1;  // flags: disconnect and go back to bulk mode 0 at the end

// Switches to bulk mode 1 and checks the device's answer to it: exactly
// answerLength bytes, the first 1.
bool BulkModeAnswers(WDFDEVICE device, PUCHAR buffer, ULONG bufferSize) {
    // Returns false without switching when answerLength is 0 or larger than the buffer. The answer
    // is expected before the mode switch and forgotten on every path after it.
    PFDO_DATA fdo = FdoGetData(device);
    const ULONG answerLength = fdo->caps.answerLength;
    if (answerLength == 0 || answerLength > bufferSize) return false;
    std::memset(buffer, 0, answerLength);
    ExpectBulkAnswer(fdo);
    const NTSTATUS switched = SetBulkMode(device, 1);
    ULONG received = 0;
    const NTSTATUS answered =
        NT_SUCCESS(switched) ? WaitForBulkAnswer(device, buffer, answerLength, kBulkAnswerWaitMs, &received)
                             : switched;
    ForgetBulkAnswer(fdo);
    // All three must hold: a success status, exactly answerLength bytes, and a first byte of 1.
    return NT_SUCCESS(answered) && received == answerLength && buffer[0] == 1;
}

}  // namespace

// Returns STATUS_UNSUCCESSFUL without store caps. It succeeds with kNotRun for 0 or more than 100
// iterations, or when bulk mode is unsupported. The returned status is the last store read's, or
// the bridge request's if no iteration reached a read. A failed iteration shows only in
// failedIteration.
NTSTATUS BTDisplayQNStressSerialCon(WDFDEVICE device, ULONG iterations, ULONG flags, PULONG failedIteration) {
    PFDO_DATA fdo = FdoGetData(device);
    // A zero limit is set to 100 on every call, whether or not the test runs.
    if (fdo->parameters.serialModeWorkaroundTestLimit == 0) fdo->parameters.serialModeWorkaroundTestLimit = 100;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return STATUS_UNSUCCESSFUL;
    if (iterations == 0 || iterations > kMostIterations || fdo->caps.bulkModeSupported == 0) {
        *failedIteration = kNotRun;
        return STATUS_SUCCESS;
    }
    ModuleBuffers buffers(device);
    if (!NT_SUCCESS(buffers.status())) return buffers.status();
    auto* request = static_cast<NVDS_READ_REQUEST*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NVDS_READ_REQUEST), kStressRequestTag));
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(request, 0, sizeof(*request));
    // Copied once, so every iteration connects with the same values.
    const MODULE_LINK link{module->clockSelector, module->initialBaud, module->targetBaud};
    request->clockSelector = link.clockSelector;
    request->initialBaud = link.initialBaud;
    request->targetBaud = link.targetBaud;
    request->readAttempts = 5;
    request->readRetryDelayMs = 100;

    // Only a word read as 0 stops the test: a request that failed says
    // nothing about the module.
    USHORT bridge = 1;
    NTSTATUS status = ReadBridgeStatus(device, &bridge);
    if (NT_SUCCESS(status) && bridge == 0) {
        ExFreePoolWithTag(request, kStressRequestTag);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    *failedIteration = 0;
    for (ULONG k = 1; k <= iterations; ++k) {
        // Each iteration starts from bulk mode 0 and connects with the 250 ms time-out.
        bool passed = NT_SUCCESS(SetBulkMode(device, 0)) &&
                      NT_SUCCESS(BTDisplayQNConnectToTopboard(device, link.initialBaud, link.targetBaud,
                                                              link.clockSelector, kModuleConnectTimeoutMs,
                                                              buffers.buffers()));
        if (passed) {
            PUCHAR image = nullptr;
            ULONG length = 0;
            ULONG code = 0;
            status = BTDisplayQNReadNVDSWithRetryDelays(device, *request, FALSE, FALSE, &image, module->storeSize,
                                                        &length, &code);
            // Freed at once, because only the read's status, module code and length matter.
            FreeNvdsImage(image);
            passed = NT_SUCCESS(status) && code == kResultSuccess && length == module->storeSize;
        }
        // The && chain skips the disconnect and the bulk-mode check once an earlier step failed.
        passed = passed && NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device));
        // The exchange's answer buffer is reused for the bulk-mode answer.
        passed = passed && BulkModeAnswers(device, buffers.buffers().answer, buffers.buffers().size);
        if (!passed) {
            NVDS_TRACE("module link stress: iteration {} of {} failed ({:#x})", k, iterations, ULONG(status));
            *failedIteration = k;
            break;
        }
    }
    // With the flag, it disconnects and returns to bulk mode 0 whether the loop passed or not.
    // Both results are ignored.
    if (flags & kEndInBulkModeZero) {
        (void)BTDisplayQNDisconnectFromTopboard(device);
        (void)SetBulkMode(device, 0);
    }
    ExFreePoolWithTag(request, kStressRequestTag);
    return status;
}

// The input word's low 16 bits give the iterations and its high 16 bits the flags. For example,
// 0x0001000A runs 10 iterations and ends in bulk mode 0. The output is 0 when all passed, k for
// the first failed iteration, or 0xFFFFFFFF when not run. The test runs under the module operation
// lock.
void ModuleLinkStressControl(WDFDEVICE device, WDFREQUEST request) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    NTSTATUS status = control::InputOf(request, sizeof(ULONG), &input);
    if (NT_SUCCESS(status)) status = control::OutputOf(request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
    ULONG word = 0;
    std::memcpy(&word, input, sizeof(word));
    ModuleOperationHold hold(FdoGetData(device));
    ULONG failed = 0;
    status = BTDisplayQNStressSerialCon(device, word & 0xFFFF, word >> 16, &failed);
    // A failed status completes the request without writing the output.
    if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
    std::memcpy(output, &failed, sizeof(failed));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(failed));
}

}  // namespace kx7bulk
