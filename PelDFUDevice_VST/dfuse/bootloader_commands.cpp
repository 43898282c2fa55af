/*
 * Runs DfuSe bootloader commands. The wrappers pack a command byte, plus a little-endian address
 * where needed, into a buffer for ST32DfuSendBootloaderCommand. That function hands over to the
 * read-protected engine whenever the FDO's readProtectedMode is non-zero. The normal engine goes
 * through download, the GETSTATUS that executes the command, a wait, then polling. Each failure
 * path recovers the device state and spends an attempt from an EngineRun, whose finish traces
 * elapsed time and poll counts on every return. The Get command bypasses the engine and uses a
 * block-0 upload.
 */
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"

#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"

namespace peldfu {
namespace {

using core::trace::TRACE_LEVEL_INFORMATION;

// Success test for steps 5 and 6: the status must be OK and the state dfuDNLOAD_IDLE.
bool isIdleAfterDownload(const DFU_STATUS_ANSWER& answer) {
    return answer.bStatus == DFU_STATUS_OK && answer.bState == dfuDNLOAD_IDLE;
}

// The engine's recovery: DFU_GETSTATE; from dfuERROR a DFU_CLRSTATUS; when
// the state cannot be read a DFU_ABORT. Returns the DFU_GETSTATE's status.
NTSTATUS recover(WDFDEVICE device) {
    // The state is only examined when DfuGetState succeeds.
    UCHAR state = 0;
    NTSTATUS status = DfuGetState(device, &state);
    if (NT_SUCCESS(status)) {
        // Only dfuERROR is cleared; any other readable state is left as it is.
        if (state == dfuERROR) (void)DfuClrStatus(device);
    } else {
        (void)DfuAbort(device);
    }
    // Returning the GETSTATE status lets callers spot STATUS_NO_SUCH_DEVICE and stop retrying a
    // device that has gone.
    return status;
}

// Per-call bookkeeping for one command: the poll limit, whether to sleep, the attempts left and
// the counters reported by finish.
struct EngineRun {
    WDFDEVICE device;
    // Step 6's poll limit, taken from busyWaitIterations, or the default when there is no FDO.
    ULONG iterations;
    // When false, every wait is skipped and polls run back to back.
    bool waits;
    // Starting at 5, the fifth failed attempt brings this to 0 and spendAttempt returns false, so
    // a command is downloaded at most five times.
    ULONG attemptsLeft = kBootloaderCommandAttempts;
    ULONG polls = 0;
    // Captured at construction, so finish reports time across all retries.
    ULONGLONG startMs = DfuNowMs();

    void wait(ULONG pollTimeoutMs) const {
        if (waits) DfuPollWait(pollTimeoutMs);
    }
    // Spends one attempt; false when none is left.
    bool spendAttempt() { return --attemptsLeft != 0; }
    // Returns its argument unchanged, so every exit both traces and keeps its chosen status.
    NTSTATUS finish(NTSTATUS status, const char* variant) const {
        DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceBootloaderCommands,
                  "{} engine: status 0x{:08X} after {} ms, {} attempts left, {} polls of {}", variant, ULONG(status),
                  DfuNowMs() - startMs, attemptsLeft, polls, iterations);
        return status;
    }
};

}  // namespace

NTSTATUS ST32DfuSendBootloaderCommand(WDFDEVICE device, const UCHAR* command, ULONG length) {
    PFDO_DATA data = DfuDataOf(device);
    // Checked before the argument test, because the read-protected variant validates the arguments
    // itself.
    if (data != nullptr && data->readProtectedMode != 0) {
        return ST32DfuSendBootloaderCommandReadProtectedMode(device, command, length);
    }
    if (length == 0 || command == nullptr) return STATUS_INVALID_PARAMETER;
    // With no FDO, both the iteration limit and the waits fall back to defaults; a non-zero
    // bootloaderCommandNoPollWait turns the waits off.
    EngineRun run{device, data != nullptr ? data->busyWaitIterations : kDefaultBusyWaitIterations,
                  data == nullptr || data->bootloaderCommandNoPollWait == 0};
    DFU_STATUS_ANSWER answer;
    ULONG pollTimeout = 0;

    for (;;) {
        // Step 3: the command.
        NTSTATUS status = DfuDnload(device, command, length, 0);
        if (!NT_SUCCESS(status)) {
            // A vanished device ends the command at once without spending an attempt.
            if (status == STATUS_NO_SUCH_DEVICE) return run.finish(status, "normal");
            if (recover(device) == STATUS_NO_SUCH_DEVICE) return run.finish(STATUS_NO_SUCH_DEVICE, "normal");
            // Running out of attempts after a download failure reports STATUS_UNSUCCESSFUL rather
            // than the request's own status.
            if (!run.spendAttempt()) return run.finish(STATUS_UNSUCCESSFUL, "normal");
            (void)DfuAbort(device);
            continue;
        }

        // Step 4: the request that makes the device execute it.
        status = DfuGetStatus(device, &answer, &pollTimeout);
        if (!NT_SUCCESS(status)) {
            if (status == STATUS_NO_SUCH_DEVICE) return run.finish(status, "normal");
            if (recover(device) == STATUS_NO_SUCH_DEVICE) return run.finish(STATUS_NO_SUCH_DEVICE, "normal");
            if (!run.spendAttempt()) return run.finish(STATUS_UNSUCCESSFUL, "normal");
            (void)DfuAbort(device);
            (void)DfuGetStatus(device, &answer, nullptr);
            continue;
        }
        // A firmware error is cleared and retried; exhausting the attempts here reports
        // STATUS_IO_TIMEOUT.
        if (answer.bStatus == errFIRMWARE) {
            (void)DfuClrStatus(device);
            if (!run.spendAttempt()) return run.finish(STATUS_IO_TIMEOUT, "normal");
            (void)DfuAbort(device);
            (void)DfuGetStatus(device, &answer, nullptr);
            continue;
        }
        // The executing GETSTATUS must answer OK with dfuDNBUSY; any other answer, including an
        // immediate dfuDNLOAD_IDLE, costs an attempt.
        if (answer.bStatus != DFU_STATUS_OK || answer.bState != dfuDNBUSY) {
            (void)recover(device);
            if (!run.spendAttempt()) return run.finish(STATUS_UNSUCCESSFUL, "normal");
            (void)DfuAbort(device);
            (void)DfuGetStatus(device, &answer, nullptr);
            continue;
        }

        // Step 5: wait, then ask again.
        run.wait(pollTimeout);
        status = DfuGetStatus(device, &answer, &pollTimeout);
        if (!NT_SUCCESS(status)) {
            (void)recover(device);
            // Here the status of recover is not checked; running out of attempts reports
            // STATUS_IO_TIMEOUT.
            if (!run.spendAttempt()) return run.finish(STATUS_IO_TIMEOUT, "normal");
            (void)DfuAbort(device);
            (void)DfuGetStatus(device, &answer, nullptr);
            continue;
        }
        if (isIdleAfterDownload(answer)) return run.finish(status, "normal");

        // Step 6: poll until done, failed or out of iterations.
        for (ULONG i = 0; i < run.iterations; ++i) {
            ++run.polls;
            status = DfuGetStatus(device, &answer, &pollTimeout);
            if (!NT_SUCCESS(status)) {
                (void)recover(device);
                break;
            }
            if (isIdleAfterDownload(answer)) return run.finish(status, "normal");
            // dfuERROR ends polling early; the attempt is then spent at step 7.
            if (answer.bState == dfuERROR) break;
            run.wait(pollTimeout);
        }

        // Step 7.
        if (!run.spendAttempt()) return run.finish(STATUS_IO_TIMEOUT, "normal");
        (void)DfuSetIdle(device);
        (void)DfuGetStatus(device, &answer, nullptr);
    }
}

// No waits and no check for a vanished device; success is reaching dfuIDLE, either right after the
// download or after clearing an error.
NTSTATUS ST32DfuSendBootloaderCommandReadProtectedMode(WDFDEVICE device, const UCHAR* command, ULONG length) {
    if (length == 0 || command == nullptr) return STATUS_INVALID_PARAMETER;
    PFDO_DATA data = DfuDataOf(device);
    EngineRun run{device, data != nullptr ? data->busyWaitIterations : kDefaultBusyWaitIterations, false};
    DFU_STATUS_ANSWER answer;

    for (;;) {
        NTSTATUS downloadStatus = DfuDnload(device, command, length, 0);
        if (NT_SUCCESS(downloadStatus)) {
            (void)DfuGetStatus(device, &answer, nullptr);
            // A dfuIDLE answer straight after the download succeeds with the download's status.
            if (answer.bState == dfuIDLE) return run.finish(downloadStatus, "read-protected");
            // A protected chip ends a command (or rejects it) in dfuERROR;
            // clearing that to dfuIDLE counts as done.
            for (ULONG i = 0; i < kReadProtectedClearIterations; ++i) {
                ++run.polls;
                (void)DfuClrStatus(device);
                (void)DfuGetStatus(device, &answer, nullptr);
                if (answer.bState == dfuIDLE) return run.finish(STATUS_SUCCESS, "read-protected");
            }
        }
        (void)DfuSetIdle(device);
        // The attempt is spent only after DfuSetIdle, so the next download starts from an idle
        // request.
        if (!run.spendAttempt()) return run.finish(STATUS_IO_TIMEOUT, "read-protected");
    }
}

// Low byte first: 0x08000000 gives the bytes 21 00 00 00 08.
NTSTATUS ST32DfuSetAddressPointer(WDFDEVICE device, ULONG address) {
    const UCHAR command[5] = {kDfuSeSetAddressPointer, UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16),
                              UCHAR(address >> 24)};
    return ST32DfuSendBootloaderCommand(device, command, sizeof(command));
}

NTSTATUS ST32DfuEraseSector(WDFDEVICE device, ULONG address, ULONG flag) {
    // Any flag other than 0 is rejected before a command is built.
    if (flag != 0) return STATUS_INVALID_PARAMETER;
    const UCHAR command[5] = {kDfuSeErase, UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16),
                              UCHAR(address >> 24)};
    return ST32DfuSendBootloaderCommand(device, command, sizeof(command));
}

NTSTATUS ST32DfuMassEraseDevice(WDFDEVICE device) {
    // The erase code with no address bytes makes a one-byte command.
    const UCHAR command[1] = {kDfuSeErase};
    return ST32DfuSendBootloaderCommand(device, command, sizeof(command));
}

NTSTATUS ST32DfuReadUnprotect(WDFDEVICE device) {
    const UCHAR command[1] = {kDfuSeReadUnprotect};
    return ST32DfuSendBootloaderCommand(device, command, sizeof(command));
}

NTSTATUS ST32DfuGetBootloaderCommandsSupported(WDFDEVICE device, PUCHAR buffer, ULONG length) {
    if (buffer == nullptr || length < 4) return STATUS_INVALID_PARAMETER;
    // Bytes beyond those the device returns keep 0xFF; the upload's status is the result.
    std::memset(buffer, 0xFF, length);
    buffer[0] = kDfuSeGet;
    ULONG transferred = 0;
    return DfuUpload(device, buffer, length, 0, &transferred);
}

}  // namespace peldfu
