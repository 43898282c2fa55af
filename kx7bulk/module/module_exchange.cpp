// One command to the module and its answer: the frame goes out on bulk
// OUT (in chunks that respect the bridge's free transmit space when it is
// long or the product asks for it), and the answer's bytes are gathered
// from the captured bulk IN packets that start with the module's answer
// identifier, until the expected length is in or the time-out has passed.
#include <algorithm>
#include <cstring>

#include "kx7bulk/module/module_clock.h"
#include "kx7bulk/module/module_link.h"
#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// Frames longer than this go through the chunked, free-space-checked send even when the product
// does not ask for it. For example, a 31-byte frame goes out in one bulk write and a 32-byte frame
// is chunked.
constexpr ULONG kLargestSingleWrite = 31;
// The most frame bytes in one chunk. Every chunk after the first also carries the marker byte, so
// up to 33 bytes go out at once.
constexpr ULONG kChunkData = 32;
// The most bytes an answer pattern can have: ack, marker, command and done. The pattern buffer
// holds this many expected bytes, then this many masks.
constexpr ULONG kLargestPattern = 4;

// The polling interval is half the module's base delay, but at least 1 ms. A base delay of 0 or 1
// still sleeps 1 ms instead of spinning, and a base delay of 20 gives 10.
ULONG halfBaseDelay(const BT_MODULE_CAPS& module) { return std::max<ULONG>(module.baseDelayMs / 2, 1); }

// Waits at most `ms` for the capture event.
void waitForCapture(PFDO_DATA fdo, ULONG ms) {
    LARGE_INTEGER timeout;
    // A negative value is a relative wait in 100 ns units. For example, 5 ms becomes -50,000. The
    // wait's result is ignored because the caller drains the capture list either way, so a
    // time-out only makes that pass empty.
    timeout.QuadPart = -10'000LL * LONGLONG(ms);
    (void)KeWaitForSingleObject(&fdo->captureEvent, Executive, KernelMode, FALSE, &timeout);
}

}  // namespace

NTSTATUS BTDisplayQNGetNumFreeBytesInUARTBuffer(WDFDEVICE device, PULONG count) {
    ULONG free = 0;
    const NTSTATUS status = FirmwareSendVendorRequest(device, kVendorDirectionIn, kBridgeFreeBytes, 0, 0,
                                                      kVendorTimeoutMs, &free, sizeof free);
    // On a failed request the caller gets 0 free bytes, so a caller that ignores the status sees
    // no room rather than an old value.
    if (count != nullptr) *count = NT_SUCCESS(status) ? free : 0;
    return status;
}

NTSTATUS ReadBridgeStatus(WDFDEVICE device, USHORT* status) {
    // The word is preset to 1. If the request fails without filling it, the caller sees 1, not the
    // 0 that means no module behind the bridge.
    USHORT word = 1;
    const NTSTATUS result =
        FirmwareSendVendorRequest(device, kVendorDirectionIn, kBridgeStatus, 0, 0, kVendorTimeoutMs, &word, sizeof word);
    if (status != nullptr) *status = word;
    return result;
}

// Returns STATUS_INVALID_DEVICE_STATE without module caps. `sent` counts only frame bytes, not
// markers, of chunks written in full. For example, a 70-byte frame goes out as 32 bytes, then
// 1+32, then 1+6.
NTSTATUS BTDisplayQNSendDataRespectingBaudRate(WDFDEVICE device, ULONG timeoutMs, const UCHAR* data, ULONG length,
                                               PULONG sent) {
    if (sent != nullptr) *sent = 0;
    PFDO_DATA fdo = FdoGetData(device);
    const BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if (module == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (data == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
    PUCHAR chunk = nullptr;
    NTSTATUS status = AllocateBulkBuffer(device, &chunk);
    if (!NT_SUCCESS(status)) return status;
    const ULONG pollMs = halfBaseDelay(*module);
    const ULONGLONG start = ModuleClockNow();
    ULONG offset = 0;
    // One clock, started before the first chunk, bounds the whole frame, not each chunk.
    while (offset < length && ModuleElapsedMs(start) < timeoutMs) {
        // The first chunk is the frame's first bytes as they are; every
        // later one is preceded by the bridge's marker.
        const ULONG dataBytes = std::min(kChunkData, length - offset);
        const ULONG marker = offset == 0 ? 0 : 1;
        if (marker != 0) chunk[0] = kModuleFrameStart;
        std::memcpy(chunk + marker, data + offset, dataBytes);
        const ULONG chunkLength = dataBytes + marker;

        // Polled until the bridge has room for the whole chunk, marker
        // included. A 500 ms window of polling without room leaves the
        // chunk unsent and starts polling for it again, so in effect the
        // polling goes on while the overall time-out lasts.
        bool room = false;
        while (!room && ModuleElapsedMs(start) < timeoutMs) {
            ULONG free = 0;
            status = BTDisplayQNGetNumFreeBytesInUARTBuffer(device, &free);
            // A failed free-space query ends the send with that query's status.
            if (!NT_SUCCESS(status)) break;
            room = free >= chunkLength;
            if (!room) ModuleSleep(pollMs);
        }
        // If time ran out with no room, the status is still a success here. The check after the
        // loop turns the short send into STATUS_UNSUCCESSFUL.
        if (!NT_SUCCESS(status) || !room) break;

        ULONG written = 0;
        // Each chunk's write gets the whole time-out, not what remains of it.
        status = FirmwareSendBulk(device, chunk, chunkLength, timeoutMs, 1, &written);
        if (!NT_SUCCESS(status)) break;
        // A short write fails the send, and the bytes that did go out are not added to `sent`.
        if (written < chunkLength) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        offset += dataBytes;
        if (sent != nullptr) *sent = offset;
    }
    // Only the time-out can leave bytes unsent with a success status. A zero-length send ends at
    // once with success.
    if (NT_SUCCESS(status) && offset < length) status = STATUS_UNSUCCESSFUL;
    FreeBulkBuffer(device, chunk);
    return status;
}

// Checks that the mask is no longer than the expected length or the expected bytes. Capture starts
// before the frame is sent, and every return after StartCapture passes through StopCapture.
NTSTATUS BTDisplayQNSendCommandAndAwaitResponseOverBulk(WDFDEVICE device, ULONG timeoutMs, const UCHAR* frame,
                                                        ULONG frameLength, PUCHAR answer, ULONG answerSize,
                                                        ULONG expectedLength, PULONG answerLength, const UCHAR* mask,
                                                        ULONG maskLength, const UCHAR* expected, ULONG expectedBytes) {
    if (answerLength != nullptr) *answerLength = 0;
    if (frameLength == 0 || expectedLength == 0 || maskLength == 0 || expectedLength < maskLength ||
        expectedBytes < maskLength || frame == nullptr || answer == nullptr || mask == nullptr || expected == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PFDO_DATA fdo = FdoGetData(device);
    const BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    if (module == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Compare-exchange of 1 with 1 changes nothing and returns the current value, so it works as
    // an atomic read of the readiness flag.
    if (InterlockedCompareExchange(&fdo->captureNodePoolReady, 1, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
    // Only packets whose first byte equals this identifier are taken as part of the answer.
    const UCHAR answerId = UCHAR(module->answerId);

    StreamHold hold(fdo);
    StartCapture(fdo, answerId, 0);

    // The clock starts before the send, so time spent sending counts against the answer's
    // time-out.
    const ULONGLONG start = ModuleClockNow();
    NTSTATUS status = STATUS_SUCCESS;
    if (frameLength > kLargestSingleWrite || module->checkUartFreeSpace != 0) {
        ULONG sent = 0;
        status = BTDisplayQNSendDataRespectingBaudRate(device, timeoutMs, frame, frameLength, &sent);
    } else {
        ULONG written = 0;
        status = FirmwareSendBulk(device, frame, frameLength, timeoutMs, 1, &written);
        if (NT_SUCCESS(status) && written < frameLength) status = STATUS_UNSUCCESSFUL;
    }

    ULONG received = 0;
    bool overflow = false;
    const ULONG pollMs = halfBaseDelay(*module);
    while (NT_SUCCESS(status) && received < expectedLength && !overflow) {
        const ULONGLONG elapsed = ModuleElapsedMs(start);
        if (elapsed >= timeoutMs) break;
        // Each wait is the poll interval, clipped to the time left. For example, with a 10 ms
        // interval, a 250 ms time-out and 245 ms elapsed, it waits 5 ms.
        waitForCapture(fdo, ULONG(std::min<ULONGLONG>(pollMs, timeoutMs - elapsed)));
        // Every captured node is drained and returned to the pool on each pass, including nodes
        // ignored after an overflow.
        while (CAPTURE_NODE* node = TakeCapturedBuffer(fdo)) {
            // Clamped so a received count larger than the buffer cannot read past it.
            const ULONG count = std::min(node->receivedCount, node->bufferLength);
            // A packet must hold the identifier plus at least one byte. The identifier is dropped
            // and the rest appended, so a 9-byte packet adds 8 bytes.
            if (!overflow && count >= 2 && node->buffer[0] == answerId) {
                const ULONG bytes = count - 1;
                // received only grows by amounts that fit, so answerSize - received cannot wrap.
                if (bytes > answerSize - received) {
                    overflow = true;  // the answer would run past the caller's buffer
                } else {
                    std::memcpy(answer + received, node->buffer + 1, bytes);
                    received += bytes;
                }
            }
            ReturnCapturedBuffer(fdo, node);
        }
    }

    // A failed send keeps its own status. Otherwise, overflow or too few bytes give
    // STATUS_UNSUCCESSFUL, and so does more than expected even with a match. For example,
    // expecting 4 and receiving 6 fails.
    if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
        if (!overflow && received >= expectedLength) {
            bool match = true;
            for (ULONG i = 0; i < maskLength; ++i)
                if ((answer[i] & mask[i]) != (expected[i] & mask[i])) match = false;
            if (!match) status = STATUS_INVALID_DEVICE_STATE;
            else if (received == expectedLength) status = STATUS_SUCCESS;
        }
    }
    // Reported even on failure, so the caller can see how far the answer got.
    if (answerLength != nullptr) *answerLength = received;
    StopCapture(fdo);
    return status;
}

// buffers.size must be at least 8, room for four expected bytes and four masks.
NTSTATUS BTDisplayQNSendCommandAndReadResponse(WDFDEVICE device, ULONG timeoutMs, UCHAR command,
                                               const UCHAR* payload, ULONG payloadLength,
                                               const MODULE_ANSWER_PATTERN& pattern, const MODULE_BUFFERS& buffers,
                                               PULONG answerLength) {
    if (answerLength != nullptr) *answerLength = 0;
    if (buffers.frame == nullptr || buffers.answer == nullptr || buffers.pattern == nullptr ||
        buffers.size < 2 * kLargestPattern) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG frameLength = 0;
    NTSTATUS status = BuildModuleFrame(command, payload, payloadLength, buffers.frame, buffers.size, &frameLength);
    if (!NT_SUCCESS(status)) return status;

    // The expected bytes, in their order, then as many masks.
    ULONG count = 0;
    PUCHAR expected = buffers.pattern;
    if (pattern.ack) expected[count++] = kModuleAck;
    if (pattern.marker) expected[count++] = kModuleFrameMarker;
    if (pattern.command) expected[count++] = command;
    if (pattern.done) expected[count++] = kModuleDone;
    PUCHAR mask = buffers.pattern + kLargestPattern;
    // All masks are 0xFF, so every expected byte is compared whole.
    std::memset(mask, 0xFF, kLargestPattern);
    ULONG expectedLength = count;
    // Data follows only with both marker and command. For example, AnswerAckData(16) gives count 3
    // and expectedLength 16 + 3 + 5 = 24, but only the first 3 bytes are compared.
    if (pattern.extraLength != 0 && pattern.marker && pattern.command) {
        expectedLength = pattern.extraLength + count + 5;
    }
    // A pattern with no flags set is rejected before anything is sent.
    if (count == 0) return STATUS_INVALID_PARAMETER;
    return BTDisplayQNSendCommandAndAwaitResponseOverBulk(device, timeoutMs, buffers.frame, frameLength,
                                                          buffers.answer, buffers.size, expectedLength, answerLength,
                                                          mask, count, expected, count);
}

}  // namespace kx7bulk
