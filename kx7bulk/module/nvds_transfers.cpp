/*
 * Moves the module's whole data store over the link: reading it in chunks, erasing it, writing it
 * in blocks, and retrying each of these. A read connects if asked, traces the identity words, sets
 * position 0 and asks for chunks until the store size is reached. The chunks go into a pool image
 * that the caller later frees with FreeNvdsImage. A write is an erase (position 0, then erase),
 * followed by prepare-write, position 0 and one write command per block. The retry wrappers
 * disconnect after a failed attempt; when that disconnect succeeds, the next attempt connects
 * again.
 */
#include "kx7bulk/module/nvds_transfers.h"

#include <cstring>

#include "kx7bulk/control/timer_resolution.h"
#include "kx7bulk/module/nvds_common.h"
#include "kx7bulk/module/nvds_dump.h"

namespace kx7bulk {
namespace {

using namespace nvds;

constexpr ULONG kShortCommandTimeoutMs = 100;  // 0x36 to 0x39 and 0x3B before reading and writing
constexpr ULONG kReadCommandTimeoutMs = 400;   // 0x46
constexpr ULONG kReadBudgetMs = 1000;          // the whole chunked read

// The value goes out little-endian: 0x00000100 is sent as 00 01 00 00.
void PutLong(UCHAR (&payload)[4], ULONG value) {
    for (int i = 0; i < 4; ++i) payload[i] = UCHAR(value >> (8 * i));
}

// A command with a 32-bit payload.
NTSTATUS SendWordCommand(WDFDEVICE device, ULONG timeoutMs, UCHAR command, ULONG value,
                         const MODULE_ANSWER_PATTERN& pattern, const MODULE_BUFFERS& buffers, PULONG answerLength) {
    UCHAR payload[4];
    PutLong(payload, value);
    // answerLength is optional; when the caller passes null, a local takes the answer length.
    ULONG ignored = 0;
    return BTDisplayQNSendCommandAndReadResponse(device, timeoutMs, command, payload, sizeof(payload), pattern,
                                                 buffers, answerLength != nullptr ? answerLength : &ignored);
}

NTSTATUS Connect(WDFDEVICE device, const MODULE_LINK& link, const MODULE_BUFFERS& buffers) {
    return BTDisplayQNConnectToTopboard(device, link.initialBaud, link.targetBaud, link.clockSelector,
                                        kModuleConnectTimeoutMs, buffers);
}

void TraceFreeUartBytes(WDFDEVICE device, const char* when) {
    ULONG count = 0;
    const NTSTATUS status = BTDisplayQNGetNumFreeBytesInUARTBuffer(device, &count);
    NVDS_TRACE("module store: {}: free UART bytes {} ({:#x})", when, count, ULONG(status));
}

// The identity words 0x36 to 0x38: traced, never an outcome.
void TraceIdentityWords(WDFDEVICE device, const MODULE_BUFFERS& buffers) {
    for (UCHAR command : {kModuleIdentity0, kModuleIdentity1, kModuleIdentity2}) {
        ULONG answerLength = 0;
        const NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(
            device, kShortCommandTimeoutMs, command, nullptr, 0, AnswerAckData(4), buffers, &answerLength);
        ULONG word = 0;
        // A word is taken only when the answer carries four data bytes after the data offset.
        // Otherwise 0 is traced next to the status.
        if (NT_SUCCESS(status) && answerLength >= kModuleAnswerDataOffset + 4) {
            std::memcpy(&word, buffers.answer + kModuleAnswerDataOffset, sizeof(word));
        }
        NVDS_TRACE("module store: identity {:#x}: {:#x} ({:#x})", ULONG(command), word, ULONG(status));
    }
}

// One write command on buffers the caller holds, connected.
NTSTATUS WriteBlock(WDFDEVICE device, const MODULE_LINK& link, const MODULE_BUFFERS& buffers, ULONG commandTimeoutMs,
                    ULONG postWriteDelayMs, const UCHAR* data, ULONG length, PULONG written, PULONG moduleResult) {
    ULONG answerLength = 0;
    const NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(device, commandTimeoutMs, kModuleWrite, data, length,
                                                                  kAnswerAckDone, buffers, &answerLength);
    // On success the whole block counts as written, and the post-write delay passes before the
    // next command.
    if (NT_SUCCESS(status)) {
        *written = length;
        WaitMs(postWriteDelayMs);
        return status;
    }
    *moduleResult = kResultWriteFailed;
    // After a failed block the link is torn down and rebuilt, so the next command starts on a
    // fresh connection. The reconnection results are only traced; the block's own status is
    // returned.
    const NTSTATUS disconnected = BTDisplayQNDisconnectFromTopboard(device);
    const NTSTATUS connected = Connect(device, link, buffers);
    NVDS_TRACE("module store: write of {} bytes failed {:#x}; reconnection {:#x} / {:#x}", length, ULONG(status),
               ULONG(disconnected), ULONG(connected));
    return status;
}

}  // namespace

void FreeNvdsImage(PUCHAR image) {
    // The tag must match the one the read image was allocated with.
    if (image != nullptr) ExFreePoolWithTag(image, kReadImageTag);
}

NTSTATUS BTDisplayQNReadNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                             BOOLEAN skipValidation, BOOLEAN dump, PUCHAR* image, ULONG imageBufferSize,
                             PULONG imageLength, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *image = nullptr;
    *imageLength = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    // A buffer size of 0 is a size query. The store size comes back in imageLength, with no
    // allocation and no traffic.
    if (imageBufferSize == 0) {
        *imageLength = module->storeSize;
        return STATUS_SUCCESS;
    }
    if (imageBufferSize < module->storeSize) return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    // A store without a size or a read chunk has nothing to read (and a
    // zero-byte image to allocate): refused before anything is taken.
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultNoMemory, STATUS_INVALID_DEVICE_STATE);
    }
    // Only storeSize bytes are allocated, whatever imageBufferSize is. They are zeroed so that
    // bytes never received read as 0.
    auto* read = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, module->storeSize, kReadImageTag));
    if (read == nullptr) return Fail(moduleResult, kResultNoMemory, STATUS_INSUFFICIENT_RESOURCES);
    std::memset(read, 0, module->storeSize);
    // The hold and the buffers live until the function returns, covering the connect, the read and
    // the disconnect.
    TimerResolutionHold resolution;
    ModuleBuffers buffers(device);
    NTSTATUS status = buffers.status();
    ULONG length = 0;
    if (!NT_SUCCESS(status)) {
        *moduleResult = kResultNoMemory;
    } else {
        if (connect) {
            status = Connect(device, link, buffers.buffers());
            if (!NT_SUCCESS(status)) *moduleResult = kResultConnectFailed;
        }
        if (NT_SUCCESS(status)) {
            // The identity words are traced before the read, and their answers never change the
            // outcome.
            TraceIdentityWords(device, buffers.buffers());
            // The whole chunked read gets a budget of 1000 ms, counted from after position 0 is
            // set.
            status = BTDisplayQNReadNVDSPostConnectSetup(device, kReadBudgetMs, skipValidation, dump,
                                                         buffers.buffers(), read, module->storeSize, &length,
                                                         moduleResult);
            if (!NT_SUCCESS(status) || *moduleResult != kResultSuccess) {
                NVDS_TRACE("module store: read failed {:#x}, module code {:#x}, {} bytes", ULONG(status),
                           *moduleResult, length);
            }
        }
        // When asked for, the disconnect also follows a failed connect or a failed read.
        if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    }
    // On any failure the image is freed and *image stays null, so the caller never owns a partial
    // image.
    if (!NT_SUCCESS(status) || *moduleResult != kResultSuccess) {
        ExFreePoolWithTag(read, kReadImageTag);
        return status;
    }
    *image = read;
    *imageLength = length;
    return status;
}

NTSTATUS BTDisplayQNReadNVDSPostConnectSetup(WDFDEVICE device, ULONG timeoutMs, BOOLEAN skipValidation,
                                             BOOLEAN dump, const MODULE_BUFFERS& buffers, PUCHAR destination,
                                             ULONG destinationSize, PULONG length, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *length = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    if (destination == nullptr || destinationSize < module->storeSize) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    }
    // The chunk answers land in a buffer of exactly one answer: a module
    // that sends more ends the exchange instead of writing past it.
    const ULONG answerSize = module->readChunk + kModuleFrameOverhead;
    auto* answer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, answerSize, kChunkAnswerTag));
    if (answer == nullptr) return Fail(moduleResult, kResultNoMemory, STATUS_INSUFFICIENT_RESOURCES);
    // The answer buffer's size is the smaller of one chunk answer and the shared buffers' size.
    // The frame and pattern buffers are shared with the caller.
    const MODULE_BUFFERS chunkBuffers{buffers.frame, answer, buffers.pattern,
                                      answerSize < buffers.size ? answerSize : buffers.size};

    ULONG received = 0;
    // Position 0 is set first so that the chunks which follow start at the store's first byte.
    NTSTATUS status = SendWordCommand(device, kShortCommandTimeoutMs, kModuleSetPosition, 0, kAnswerAck,
                                      chunkBuffers, nullptr);
    if (!NT_SUCCESS(status)) *moduleResult = kResultReadPositionFailed;
    const ULONGLONG start = NowMs();
    // The loop ends on a failure, when the whole store has arrived, or when the budget runs out. A
    // run-out leaves the status at success with fewer bytes received.
    while (NT_SUCCESS(status) && received < module->storeSize && NowMs() - start < timeoutMs) {
        const ULONG remaining = module->storeSize - received;
        // Each chunk asks for the chunk size and the last one for what remains: a 1000-byte store
        // with a chunk of 256 takes 256, 256, 256 and 232.
        const ULONG wanted = remaining < module->readChunk ? remaining : module->readChunk;
        ULONG answerLength = 0;
        status = SendWordCommand(device, kReadCommandTimeoutMs, kModuleRead, wanted, AnswerAckData(wanted),
                                 chunkBuffers, &answerLength);
        // An answer of any length other than wanted plus the frame overhead is refused, so only
        // whole chunks are copied.
        if (!NT_SUCCESS(status)) {
            *moduleResult = kResultReadFailed;
        } else if (answerLength != wanted + kModuleFrameOverhead) {
            *moduleResult = kResultReadWrongLength;
            status = STATUS_UNSUCCESSFUL;
        } else if (wanted > destinationSize - received) {
            *moduleResult = kResultDoesNotFit;
            status = STATUS_UNSUCCESSFUL;
        } else {
            std::memcpy(destination + received, answer + kModuleAnswerDataOffset, wanted);
            received += wanted;
        }
    }
    // The answer buffer is freed on every path once the loop ends.
    ExFreePoolWithTag(answer, kChunkAnswerTag);
    *length = received;
    // Whatever was received is dumped, even after a failure.
    if (dump && received > 0) DumpStoreImage("Read", destination, received);
    // Validation runs over the bytes received, not over the store size. It also rewrites their
    // free space to fillByte in the destination.
    if (NT_SUCCESS(status) && !skipValidation && !IsNVDSSpaceValid(destination, received, FormatOf(*module))) {
        *moduleResult = kResultImageInvalid;
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS BTDisplayQNReadNVDSWithRetryDelays(WDFDEVICE device, const NVDS_READ_REQUEST& request, BOOLEAN connect,
                                            BOOLEAN disconnect, PUCHAR* image, ULONG bufferSize, PULONG imageLength,
                                            PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *image = nullptr;
    *imageLength = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (bufferSize < module->storeSize) return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    // readAttempts 0 returns success with no image, so a caller that needs an image must check for
    // one.
    if (request.readAttempts == 0) return STATUS_SUCCESS;  // no read asked for: no image
    const ULONG attempts = BoundedAttempts("readAttempts", request.readAttempts);
    const ULONG retryDelayMs = BoundedMs("readRetryDelayMs", request.readRetryDelayMs);
    const ULONG successDelayMs = BoundedMs("readSuccessDelayMs", request.readSuccessDelayMs);
    const MODULE_LINK link{request.clockSelector, request.initialBaud, request.targetBaud};

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // connect applies to the first attempt. After that, connectNow depends on whether the last
    // disconnect succeeded.
    BOOLEAN connectNow = connect;
    for (ULONG attempt = 1; attempt <= attempts; ++attempt) {
        PUCHAR read = nullptr;
        ULONG length = 0;
        // Each attempt asks ReadNVDS for exactly storeSize bytes into a fresh image, and the
        // caller's disconnect flag passes through.
        status = BTDisplayQNReadNVDS(device, link, connectNow, disconnect, request.skipReadValidation != 0,
                                     request.dumpReadImage != 0, &read, module->storeSize, &length, moduleResult);
        // A device that is gone ends the retries at once and returns its own status.
        if (IsDeviceGone(status)) {
            FreeNvdsImage(read);
            *moduleResult = kResultDeviceGone;
            return status;
        }
        if (!NT_SUCCESS(status) || *moduleResult != kResultSuccess) {
            FreeNvdsImage(read);
            NVDS_TRACE("module store: read attempt {} failed {:#x}, module code {:#x}", attempt, ULONG(status),
                       *moduleResult);
        } else if (length == module->storeSize) {
            WaitMs(successDelayMs);
            *image = read;
            *imageLength = length;
            return status;
        } else {
            // This attempt succeeded, but its time budget ran out before the whole store arrived.
            // Only this short-read branch waits for the retry delay; a failed attempt retries at
            // once.
            NVDS_TRACE("module store: read attempt {} ended after {} bytes", attempt, length);
            TraceFreeUartBytes(device, "short read");
            FreeNvdsImage(read);
            WaitMs(retryDelayMs);
            // A short read is no image: when the attempts end on one, the
            // read failed (never success without the image asked for).
            *moduleResult = kResultReadFailed;
            status = STATUS_UNSUCCESSFUL;
        }
        // Every attempt that did not return ends with a disconnect, whatever the disconnect flag
        // says. When that disconnect succeeds, the next attempt connects again.
        if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNow = TRUE;
    }
    return status;
}

NTSTATUS BTDisplayQNEraseNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG commandTimeoutMs, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    // The time-out is bounded before use and applies to both commands.
    const ULONG timeoutMs = BoundedMs("erase command time-out", commandTimeoutMs);
    TimerResolutionHold resolution;
    ModuleBuffers buffers(device);
    // The buffers are taken before the store-size check, so a buffer failure is reported first.
    if (!NT_SUCCESS(buffers.status())) return Fail(moduleResult, kResultNoMemory, buffers.status());
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (connect) {
        status = Connect(device, link, buffers.buffers());
        if (!NT_SUCCESS(status)) *moduleResult = kResultConnectFailed;
    }
    if (NT_SUCCESS(status)) {
        status = SendWordCommand(device, timeoutMs, kModuleSetPosition, 0, kAnswerAck, buffers.buffers(), nullptr);
        if (!NT_SUCCESS(status)) *moduleResult = kResultErasePositionFailed;
    }
    if (NT_SUCCESS(status)) {
        // The erase command carries the word 1 and waits for the kAnswerAckDone answer pattern.
        status = SendWordCommand(device, timeoutMs, kModuleErase, 1, kAnswerAckDone, buffers.buffers(), nullptr);
        if (!NT_SUCCESS(status)) *moduleResult = kResultEraseFailed;
    }
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    return status;
}

NTSTATUS BTDisplayQNEraseNVDSWithRetryDelays(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect,
                                             BOOLEAN disconnect, ULONG commandTimeoutMs, ULONG attempts,
                                             PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    if (ModuleStoreCaps(device) == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG bounded = BoundedAttempts("erase attempts", attempts);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    BOOLEAN connectNow = connect;
    for (ULONG attempt = 1; attempt <= bounded; ++attempt) {
        // Attempts never disconnect on their own. connect applies only to the first attempt, and
        // later ones connect only after a successful disconnect below.
        status = BTDisplayQNEraseNVDS(device, link, connectNow, FALSE, commandTimeoutMs, moduleResult);
        connectNow = FALSE;
        if (IsDeviceGone(status)) {
            *moduleResult = kResultDeviceGone;
            break;
        }
        if (NT_SUCCESS(status) && *moduleResult == kResultSuccess) break;
        NVDS_TRACE("module store: erase attempt {} failed {:#x}, module code {:#x}", attempt, ULONG(status),
                   *moduleResult);
        if (NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNow = TRUE;
    }
    // The caller's disconnect runs once, after the last attempt.
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    return status;
}

NTSTATUS BTDisplayQNWriteData(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG commandTimeoutMs, ULONG postWriteDelayMs, const UCHAR* data, ULONG length,
                              PULONG written, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *written = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    // This sends a single block. The data must be present, a multiple of 4 bytes and no longer
    // than the module's write block.
    if (data == nullptr || length > module->writeBlock || length % 4 != 0) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_DEVICE_REQUEST);
    }
    ModuleBuffers buffers(device);
    if (!NT_SUCCESS(buffers.status())) return Fail(moduleResult, kResultNoMemory, buffers.status());
    NTSTATUS status = STATUS_SUCCESS;
    if (connect) {
        status = Connect(device, link, buffers.buffers());
        if (!NT_SUCCESS(status)) *moduleResult = kResultConnectFailed;
    }
    if (NT_SUCCESS(status)) {
        // Both values are bounded before the block is sent; on failure, WriteBlock reconnects the
        // link.
        status = WriteBlock(device, link, buffers.buffers(), BoundedMs("write command time-out", commandTimeoutMs),
                            BoundedMs("postWriteDelayMs", postWriteDelayMs), data, length, written, moduleResult);
    }
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    return status;
}

NTSTATUS BTDisplayQNWriteNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG blockTimeoutMs, ULONG failureDelayMs, ULONG blockDelayMs, ULONG postWriteDelayMs,
                              const UCHAR* image, ULONG imageLength, PULONG written, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *written = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (image == nullptr || imageLength != module->storeSize) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    }
    const ULONG blockTimeout = BoundedMs("block time-out", blockTimeoutMs);
    const ULONG failureDelay = BoundedMs("failure delay", failureDelayMs);
    const ULONG blockDelay = BoundedMs("blockDelayMs", blockDelayMs);
    const ULONG postWriteDelay = BoundedMs("postWriteDelayMs", postWriteDelayMs);
    TimerResolutionHold resolution;
    ModuleBuffers buffers(device);
    if (!NT_SUCCESS(buffers.status())) return Fail(moduleResult, kResultNoMemory, buffers.status());
    // A write block of 0 would never advance.
    if (module->storeSize == 0 || module->readChunk == 0 || module->writeBlock == 0) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_DEVICE_STATE);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (connect) {
        status = Connect(device, link, buffers.buffers());
        if (!NT_SUCCESS(status)) *moduleResult = kResultConnectFailed;
    }
    if (NT_SUCCESS(status)) {
        // The order is prepare-write with the word 1, then position 0, then the blocks; any
        // failure skips the steps after it.
        status = SendWordCommand(device, kShortCommandTimeoutMs, kModulePrepareWrite, 1, kAnswerAck, buffers.buffers(),
                                 nullptr);
        if (!NT_SUCCESS(status)) *moduleResult = kResultPrepareWriteFailed;
    }
    if (NT_SUCCESS(status)) {
        status = SendWordCommand(device, kShortCommandTimeoutMs, kModuleSetPosition, 0, kAnswerAck, buffers.buffers(),
                                 nullptr);
        if (!NT_SUCCESS(status)) *moduleResult = kResultWritePositionFailed;
    }
    // A block is the module's write block, or the whole store when the store is smaller. 1000
    // bytes in blocks of 256 go as 256, 256, 256 and 232.
    const ULONG block = module->writeBlock < module->storeSize ? module->writeBlock : module->storeSize;
    for (ULONG offset = 0; NT_SUCCESS(status) && offset < module->storeSize;) {
        const ULONG remaining = module->storeSize - offset;
        const ULONG wanted = remaining < block ? remaining : block;
        ULONG blockWritten = 0;
        status = WriteBlock(device, link, buffers.buffers(), blockTimeout, postWriteDelay, image + offset, wanted,
                            &blockWritten, moduleResult);
        // WriteBlock has already rebuilt the link after a failed block; the failure delay passes
        // and the loop ends.
        if (!NT_SUCCESS(status)) {
            WaitMs(failureDelay);
            TraceFreeUartBytes(device, "failed block");
            break;
        }
        // A block written short ends the whole write as failed.
        if (blockWritten < wanted) {
            TraceFreeUartBytes(device, "short block");
            *moduleResult = kResultWriteFailed;
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        *written += blockWritten;
        // offset and written advance together, so written equals storeSize after the last block.
        offset += blockWritten;
        // The block delay follows every block, the last one included.
        WaitMs(blockDelay);
    }
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    return status;
}

NTSTATUS BTDisplayQNWriteNVDSWithRetryDelays(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect,
                                             BOOLEAN disconnect, ULONG attempts, ULONG eraseTimeoutMs,
                                             ULONG blockTimeoutMs, ULONG retryDelayMs, ULONG blockDelayMs,
                                             ULONG postWriteDelayMs, const UCHAR* image, ULONG imageLength,
                                             PULONG written, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *written = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    // Only storeSize bytes are written, so a longer image is accepted and its excess is ignored.
    if (image == nullptr || imageLength < module->storeSize) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_DEVICE_STATE);
    }
    const ULONG bounded = BoundedAttempts("write attempts", attempts);
    const ULONG retryDelay = BoundedMs("writeRetryDelayMs", retryDelayMs);

    bool done = false;
    BOOLEAN connectNow = connect;
    // Each attempt erases and then writes the whole image. connect applies only to the erase of
    // the first attempt.
    for (ULONG attempt = 1; attempt <= bounded && !done; ++attempt) {
        NTSTATUS status = BTDisplayQNEraseNVDS(device, link, connectNow, FALSE, eraseTimeoutMs, moduleResult);
        connectNow = FALSE;
        if (IsDeviceGone(status)) {
            *moduleResult = kResultDeviceGone;
            break;
        }
        bool disconnectAfter = false;
        // A failed erase leads to a disconnect, so the next attempt reconnects.
        if (!NT_SUCCESS(status) || *moduleResult != kResultSuccess) {
            disconnectAfter = true;
        } else {
            status = BTDisplayQNWriteNVDS(device, link, FALSE, FALSE, blockTimeoutMs, retryDelay, blockDelayMs,
                                          postWriteDelayMs, image, module->storeSize, written, moduleResult);
            if (IsDeviceGone(status)) {
                *written = 0;
                *moduleResult = kResultDeviceGone;
                break;
            }
            // Success needs a good status, a success code and every byte of the store written.
            if (NT_SUCCESS(status) && *moduleResult == kResultSuccess && *written == module->storeSize) {
                done = true;
                break;
            }
            // A write with a good status that stopped short is marked failed and does not
            // disconnect. A write with a failed status disconnects.
            if (NT_SUCCESS(status)) *moduleResult = kResultWriteFailed;  // fewer bytes than the store holds
            disconnectAfter = !NT_SUCCESS(status);
        }
        NVDS_TRACE("module store: erase and write attempt {} failed {:#x}, module code {:#x}", attempt, ULONG(status),
                   *moduleResult);
        *written = 0;
        // written was reset just above, so a failed run reports 0 bytes. The retry delay follows
        // every failed attempt.
        WaitMs(retryDelay);
        if (disconnectAfter && NT_SUCCESS(BTDisplayQNDisconnectFromTopboard(device))) connectNow = TRUE;
    }
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    // The returned status only says whether some attempt wrote the whole store. The module code
    // says why not, including a device that is gone.
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace kx7bulk
