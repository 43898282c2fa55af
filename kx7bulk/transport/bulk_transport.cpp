/*
 * Exchanges commands and answers over the bulk pipes. A command is framed in a bulk buffer, and
 * its answer is marked as expected under the answer lock before the frame is written
 * synchronously. Once answerEvent is signalled, WaitForBulkAnswer copies the answer buffer out
 * under that same lock. BulkCommandExchange repeats this up to kCommandAttempts times and accepts
 * an answer depending on the bootloader state.
 */
#include "kx7bulk/transport/bulk_transport.h"

#include <algorithm>
#include <cstring>

#include "kx7bulk/transport/bulk_buffers.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/memory.h"

namespace kx7bulk {

namespace {

// Negative units of 100 ns mean relative; for example 250 ms gives -2,500,000.
LARGE_INTEGER relativeMs(ULONG ms) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000LL * LONGLONG(ms);
    return timeout;
}

// A command that requires bootloader status passes only in the bootloader with an accepted first
// byte. Otherwise an answer in the bootloader must be accepted, and outside it any answer passes.
// For example, outside the bootloader an empty answer (received 0) is acceptable unless
// requireBootloaderStatus is set.
bool acceptable(PFDO_DATA fdo, const BULK_COMMAND& command, const UCHAR* answer, ULONG received) {
    // A compare-exchange of 0 with 0 is an atomic read of the flag.
    const bool inBootloader = InterlockedCompareExchange(&fdo->inBootloader, 0, 0) != 0;
    const bool accepted = received > 0 && answer[0] == kBootloaderAccepted;
    if (command.requireBootloaderStatus) return inBootloader && accepted;
    return inBootloader ? accepted : true;
}

}  // namespace

void InitializeBulkTransport(WDFDEVICE device, const TRANSPORT_CAPABILITIES& capabilities) {
    PFDO_DATA fdo = FdoGetData(device);
    fdo->capabilities = capabilities;
    // Every flag starts cleared and the handshake starts enabled, before the four mutexes are set
    // up.
    fdo->handshakeEnabled = TRUE;
    InterlockedExchange(&fdo->unlockReceived, 0);
    InterlockedExchange(&fdo->inBootloader, 0);
    InterlockedExchange(&fdo->bulkMode, 0);
    InterlockedExchange(&fdo->firmwareOperations, 0);
    KeInitializeMutex(&fdo->streamMutex, 0);
    KeInitializeMutex(&fdo->modeMutex, 0);
    KeInitializeMutex(&fdo->moduleMutex, 0);
    KeInitializeMutex(&fdo->moduleOperationMutex, 0);
}

NTSTATUS FirmwareSendBulk(WDFDEVICE device, const UCHAR* frame, ULONG length, ULONG timeoutMs, ULONG attempts,
                          PULONG written) {
    PFDO_DATA fdo = FdoGetData(device);
    if (written != nullptr) *written = 0;
    if (fdo->bulkOutPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Zero attempts returns STATUS_UNSUCCESSFUL without writing. The written count reflects only
    // the last attempt.
    for (ULONG attempt = 0; attempt < attempts; ++attempt) {
        WDF_MEMORY_DESCRIPTOR memory;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, const_cast<UCHAR*>(frame), length);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
        ULONG bytes = 0;
        status = WdfUsbTargetPipeWriteSynchronously(fdo->bulkOutPipe, nullptr, &options, &memory, &bytes);
        if (written != nullptr) *written = bytes;
        if (NT_SUCCESS(status)) break;
    }
    return status;
}

void ExpectBulkAnswer(PFDO_DATA fdo) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->answerLock, &handle);
    // Done before the frame is sent, so an event left signalled by an earlier answer cannot end
    // the coming wait.
    KeClearEvent(&fdo->answerEvent);
    fdo->answerReceived = 0;
    InterlockedExchange(&fdo->answerExpected, 1);
    KeReleaseInStackQueuedSpinLock(&handle);
}

void ForgetBulkAnswer(PFDO_DATA fdo) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->answerLock, &handle);
    InterlockedExchange(&fdo->answerExpected, 0);
    KeReleaseInStackQueuedSpinLock(&handle);
}

NTSTATUS WaitForBulkAnswer(WDFDEVICE device, PUCHAR buffer, ULONG length, ULONG timeoutMs, PULONG received) {
    PFDO_DATA fdo = FdoGetData(device);
    if (received != nullptr) *received = 0;
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    // A request longer than the answer buffer is refused, so the copy below never reads past the
    // end of that buffer.
    if (answerLength < length) return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER timeout = relativeMs(timeoutMs);
    // Any wait result other than STATUS_SUCCESS, a timeout included, becomes STATUS_UNSUCCESSFUL.
    if (KeWaitForSingleObject(&fdo->answerEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->answerLock, &handle);
    // The caller's buffer is `length` bytes; the answer buffer may hold more.
    if (fdo->answerBuffer != nullptr) std::memcpy(buffer, fdo->answerBuffer, std::min(length, answerLength));
    if (received != nullptr) *received = fdo->answerReceived;
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}

NTSTATUS GetBulkData(WDFDEVICE device, ULONG timeoutMs, ULONG length, PUCHAR buffer, PULONG received) {
    // Answers are read only while the continuous reader is configured; without it the call is
    // refused at once.
    if (!FdoGetData(device)->readerConfiguration.continuousReader) {
        if (received != nullptr) *received = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return WaitForBulkAnswer(device, buffer, length, timeoutMs, received);
}

NTSTATUS BulkCommandExchange(WDFDEVICE device, const BULK_COMMAND& command, PUCHAR answer, PULONG received,
                             PULONG sent) {
    PFDO_DATA fdo = FdoGetData(device);
    if (received != nullptr) *received = 0;
    if (sent != nullptr) *sent = 0;
    PUCHAR frame = nullptr;
    NTSTATUS status = AllocateBulkBuffer(device, &frame);
    if (!NT_SUCCESS(status)) return status;
    const ULONG size = fdo->bulkBufferSize;
    const ULONG answerLength = fdo->readerConfiguration.answerLength;
    // The fields must fit after the marker and code bytes; for example, with a 64-byte buffer at
    // most 62.
    if (command.fieldLength > size - 2) {
        FreeBulkBuffer(device, frame);
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG attempt = 0; attempt < kCommandAttempts; ++attempt) {
        // Rebuilt on every attempt because the previous attempt's answer was written into this
        // same buffer.
        std::memset(frame, 0, size);
        frame[0] = kFrameMarker;
        frame[1] = command.code;
        if (command.fieldLength != 0) std::memcpy(frame + 2, command.fields, command.fieldLength);
        ExpectBulkAnswer(fdo);
        ULONG taken = 0;
        // The whole bulk buffer is sent, not only the header and fields, with one write per
        // exchange attempt.
        status = FirmwareSendBulk(device, frame, size, command.sendTimeoutMs, 1, &taken);
        if (!NT_SUCCESS(status)) {
            // After a failed send the expectation is withdrawn; when it was the last attempt, that
            // send's status is what the call returns.
            ForgetBulkAnswer(fdo);
            continue;
        }
        // The frame buffer is at least answerLength bytes: the answer lands there.
        ULONG count = 0;
        status = GetBulkData(device, command.answerTimeoutMs, answerLength, frame, &count);
        if (NT_SUCCESS(status) && acceptable(fdo, command, frame, count)) {
            // Copies the full answer length, so the caller's buffer must hold that many bytes.
            if (answer != nullptr) std::memcpy(answer, frame, answerLength);
            if (received != nullptr) *received = count;
            if (sent != nullptr) *sent = taken;
            break;
        }
        ForgetBulkAnswer(fdo);
        // Both a failed wait and a rejected answer end up here, so running out of attempts reports
        // STATUS_UNSUCCESSFUL.
        status = STATUS_UNSUCCESSFUL;
    }
    // The frame and its bulk reference are given back on every path after a successful allocation.
    FreeBulkBuffer(device, frame);
    return status;
}

}  // namespace kx7bulk
