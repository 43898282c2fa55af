// The bulk command channel: frames out on the bulk OUT pipe, their answers
// picked out of the continuous reader's stream, and the request/answer
// exchange every classic bootloader command is made of.
//
// Commands on one device never overlap (their callers serialise them): they
// share the one answer buffer and its answer-expected flag.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr UCHAR kFrameMarker = 0xFF;
inline constexpr ULONG kFrameHeaderBytes = 4;
inline constexpr UCHAR kBootloaderAccepted = 0x20;
inline constexpr ULONG kCommandAttempts = 20;

// The transport's share of a freshly created device's context: the
// product's capabilities, the mutexes, the handshake switched on, mode 0.
void InitializeBulkTransport(WDFDEVICE device, const TRANSPORT_CAPABILITIES& capabilities);

// Writes `length` bytes of `frame` to the bulk OUT pipe, each write given
// `timeoutMs`, trying again while it fails, `attempts` writes at most.
// `written`: what the last write took. STATUS_INVALID_DEVICE_STATE without
// a bulk OUT pipe.
NTSTATUS FirmwareSendBulk(WDFDEVICE device, const UCHAR* frame, ULONG length, ULONG timeoutMs, ULONG attempts,
                          PULONG written);

// The next packet after the send: the answer-expected flag is set, the
// received count cleared and the answer event reset in one hold of the
// answer lock, so nothing that arrived before (a late answer to an earlier
// command) can be taken for it.
void ExpectBulkAnswer(PFDO_DATA fdo);
// No answer is awaited any more: a packet that comes now goes to the
// applications' reads only.
void ForgetBulkAnswer(PFDO_DATA fdo);

// Waits `timeoutMs` for the answer and copies it out: min(length,
// answerLength) bytes (zero past what the device sent), the received count
// as the device sent it. STATUS_INVALID_PARAMETER when length is above
// answerLength (nothing waited for); STATUS_UNSUCCESSFUL when no answer came.
NTSTATUS WaitForBulkAnswer(WDFDEVICE device, PUCHAR buffer, ULONG length, ULONG timeoutMs, PULONG received);
// One answer wait; STATUS_INVALID_DEVICE_REQUEST for a product that does
// not answer through the reader.
NTSTATUS GetBulkData(WDFDEVICE device, ULONG timeoutMs, ULONG length, PUCHAR buffer, PULONG received);

// One classic command as the exchange sends it.
struct BULK_COMMAND {
    UCHAR code;
    // Frame bytes 2 and up: address, count, data (at most the bulk buffer
    // size less two bytes).
    const UCHAR* fields;
    ULONG fieldLength;
    ULONG sendTimeoutMs;
    ULONG answerTimeoutMs;
    // Only an answer with status 0x20 from a device in its bootloader is
    // taken (flash writes); otherwise the general rule: status 0x20 while in
    // the bootloader, any answer outside it.
    bool requireBootloaderStatus;
};

// The request/answer exchange: up to twenty attempts, each sending the
// frame at the full bulk buffer size and waiting for an acceptable answer.
// `answer` (answerLength bytes, may be null) receives the accepted answer,
// `received` its length, `sent` the frame bytes the device took in the
// accepted attempt (0 unless one was accepted). The status of the last
// attempt.
NTSTATUS BulkCommandExchange(WDFDEVICE device, const BULK_COMMAND& command, PUCHAR answer, PULONG received,
                             PULONG sent = nullptr);

}  // namespace kx7bulk
