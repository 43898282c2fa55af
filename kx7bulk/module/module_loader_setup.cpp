// The module loader's set-up before an update's writes.
#include <cstring>

#include "kx7bulk/module/module_update.h"
#include "kx7bulk/module/module_update_rules.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

namespace {

using namespace module_update;

// Command bytes used only by this set-up. The prepare-write, set-position and erase commands sent
// below come from module_update and are not in this enum.
enum LoaderCommand : UCHAR {
    kFlashClock = 0x35,
    kFlashOpcodes = 0x3A,
    kImageLength = 0x3C,
    kImageCrc = 0x3E,
    kImageStart = 0x40,
    kSessionKey = 0x4B,
    kConfigWordA = 0x4C,
    kConfigWordB = 0x4D,
};

constexpr ULONG kCommandTimeoutMs = 100;
constexpr ULONG kEraseTimeoutMs = 1000;
constexpr ULONG kPrepareWriteWord = 1;
constexpr ULONG kConfigWordAValue = 0x10000000;
constexpr ULONG kConfigWordBValue = 0x100000D4;
// Lowering swaps kFullSpeed for kLoweredSpeed only when the target baud equals kFullSpeed exactly.
// Any other target baud is left as it is.
constexpr ULONG kFullSpeed = 115200;
constexpr ULONG kLoweredSpeed = 57600;

// Binds the device, the shared buffers and the caller's result word, so each set-up step is one
// call. A failing step records its own failure code and disconnects. The caller must return at
// once after a false return, so the first failure ends the sequence. Both the buffers reference
// and the result pointer belong to the caller and must outlive this object.
class LoaderSetup {
public:
    LoaderSetup(WDFDEVICE device, const MODULE_BUFFERS& buffers, PULONG result)
        : device_(device), buffers_(buffers), result_(result) {}

    // One command with a little-endian payload; false (the module
    // disconnected, *result set to `failure`) when it fails.
    bool send(UCHAR command, const UCHAR* payload, ULONG length, const MODULE_ANSWER_PATTERN& pattern, ULONG failure,
              ULONG timeoutMs = kCommandTimeoutMs) {
        ULONG answerLength = 0;
        const NTSTATUS status = BTDisplayQNSendCommandAndReadResponse(device_, timeoutMs, command, payload, length,
                                                                      pattern, buffers_, &answerLength);
        if (NT_SUCCESS(status)) return true;
        *result_ = failure;
        (void)BTDisplayQNDisconnectFromTopboard(device_);
        return false;
    }
    bool sendWord(UCHAR command, ULONG word, const MODULE_ANSWER_PATTERN& pattern, ULONG failure,
                  ULONG timeoutMs = kCommandTimeoutMs) {
        // The word goes out low byte first. For example, 0x11223344 is sent as 44 33 22 11.
        const UCHAR bytes[4] = {UCHAR(word), UCHAR(word >> 8), UCHAR(word >> 16), UCHAR(word >> 24)};
        return send(command, bytes, sizeof(bytes), pattern, failure, timeoutMs);
    }

private:
    WDFDEVICE device_;
    const MODULE_BUFFERS& buffers_;
    PULONG result_;
};

}  // namespace

// Steps run in a fixed order: optional reconnect, prepare-write, optional erase, session key,
// optional flash clock and opcodes, both config words, optional length and CRC, image start, then
// write position. Any command failure returns STATUS_UNSUCCESSFUL, with *result naming the step,
// and leaves the module disconnected. On success the link stays open and positioned at
// writeStartAddress.
NTSTATUS InitializeBTDisplayQNForUpdate(WDFDEVICE device, BOOLEAN reconnect, BOOLEAN lowerSpeed, ULONG eraseCount,
                                        ULONG eraseStart, ULONG flashClockWord, ULONG64 flashOpcodes,
                                        ULONG imageLength, ULONG imageCrc, ULONG writeStartAddress,
                                        const MODULE_BUFFERS& buffers, PULONG result) {
    *result = kSuccess;
    BT_MODULE_CAPS* module = FdoGetData(device)->caps.btModuleCaps;
    if (module == nullptr) {
        *result = kNotForThisModule;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (reconnect) {
        // The lowered speed is written into the device's caps, not a local copy. Later connects
        // that read module->targetBaud therefore also use it.
        if (lowerSpeed && module->targetBaud == kFullSpeed) module->targetBaud = kLoweredSpeed;
        NTSTATUS status = BTDisplayQNDisconnectFromTopboard(device);
        if (!NT_SUCCESS(status)) {
            *result = kDisconnectFailed;
            return status;
        }
        // A lowered try connects at the lowered speed: connecting at the
        // speed it replaced would leave the try at full speed after all.
        status = BTDisplayQNConnectToTopboard(device, module->initialBaud, module->targetBaud, module->clockSelector,
                                              kModuleConnectTimeoutMs, buffers);
        // A failed connect is reported as STATUS_UNSUCCESSFUL, not as the connect's own status.
        // The step is told apart only through *result.
        if (!NT_SUCCESS(status)) {
            *result = kConnectFailed;
            return STATUS_UNSUCCESSFUL;
        }
    }
    LoaderSetup loader(device, buffers, result);
    if (!loader.sendWord(kModulePrepareWrite, kPrepareWriteWord, kAnswerAck, kPrepareWriteFailed))
        return STATUS_UNSUCCESSFUL;
    // The erase needs both values non-zero. A zero start skips it even when eraseCount is set.
    if (eraseCount != 0 && eraseStart != 0) {
        if (!loader.sendWord(kModuleSetPosition, eraseStart, kAnswerAck, kErasePositionFailed)) return STATUS_UNSUCCESSFUL;
        if (!loader.sendWord(kModuleErase, eraseCount, kAnswerAckDone, kEraseFailed, kEraseTimeoutMs))
            return STATUS_UNSUCCESSFUL;
    }
    // The interrupt time seeds RtlRandomEx, so each set-up sends a fresh session word.
    ULONG seed = ULONG(KeQueryInterruptTime());
    if (!loader.sendWord(kSessionKey, RtlRandomEx(&seed), kAnswerAckDone, kSessionKeyFailed)) return STATUS_UNSUCCESSFUL;
    // A zero flashClockWord means the command is not sent. The same zero-means-skip rule applies
    // to the opcodes, image length and image CRC below.
    if (flashClockWord != 0 && !loader.sendWord(kFlashClock, flashClockWord, kAnswerAckDone, kFlashClockFailed))
        return STATUS_UNSUCCESSFUL;
    if (flashOpcodes != 0) {
        UCHAR bytes[8];
        // The 64-bit value goes out little-endian: byte i holds bits 8i to 8i+7.
        for (int i = 0; i < 8; ++i) bytes[i] = UCHAR(flashOpcodes >> (8 * i));
        if (!loader.send(kFlashOpcodes, bytes, sizeof(bytes), kAnswerAckDone, kFlashOpcodesFailed))
            return STATUS_UNSUCCESSFUL;
    }
    // Both config words are always sent, with fixed values and no caller input.
    if (!loader.sendWord(kConfigWordA, kConfigWordAValue, kAnswerAckDone, kConfigWordAFailed)) return STATUS_UNSUCCESSFUL;
    if (!loader.sendWord(kConfigWordB, kConfigWordBValue, kAnswerAckDone, kConfigWordBFailed)) return STATUS_UNSUCCESSFUL;
    if (imageLength != 0 && !loader.sendWord(kImageLength, imageLength, kAnswerAckDone, kImageLengthFailed))
        return STATUS_UNSUCCESSFUL;
    if (imageCrc != 0 && !loader.sendWord(kImageCrc, imageCrc, kAnswerAckDone, kImageCrcFailed))
        return STATUS_UNSUCCESSFUL;
    // The image start comes from the device's appStartAddress in its caps, not from a parameter.
    const ULONG appStart = FdoGetData(device)->caps.appStartAddress;
    if (!loader.sendWord(kImageStart, appStart, kAnswerAckDone, kImageStartFailed)) return STATUS_UNSUCCESSFUL;
    // The last step answers with kAnswerAck, not kAnswerAckDone. It leaves the module positioned
    // for the caller's writes.
    if (!loader.sendWord(kModuleSetPosition, writeStartAddress, kAnswerAck, kWritePositionFailed))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
