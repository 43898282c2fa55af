// The link to the display module behind the device's UART bridge: the
// module's command frame, the exchange of one command and its answer, the
// chunked send that respects the bridge's free transmit space, the baud
// switch, and connecting to and disconnecting from the module's loader.
//
// Every routine here blocks (waits of up to seconds on the clock) and runs
// below dispatch level. The device's module records (BT_MODULE_CAPS) give
// the timing words and hold the connected flag.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "driverutils/kernel_mutex_hold.h"

namespace kx7bulk {

// Bridge vendor requests (to the device, 500 ms).
enum BridgeRequest : UCHAR {
    kBridgeLoaderLine = 0x48,  // 0xDBDB asserts (module held in its loader), 0 releases
    kBridgeResetLine = 0x49,   // asserted then released while connecting
    kBridgeSetBaud = 0x4A,     // wValue baud low 16 bits, wIndex high 16 bits
    kBridgeGetBaud = 0x4B,     // IN, 4 bytes
    kBridgeFreeBytes = 0x4C,   // IN, 4 bytes: free space in the UART transmit buffer
    kBridgeStatus = 0x4D,      // IN, 2 bytes: 0 means no module behind the bridge
};
inline constexpr USHORT kBridgeLineAsserted = 0xDBDB;

// Module commands.
enum ModuleCommand : UCHAR {
    kModuleSetBaud = 0x34,
    kModuleIdentity0 = 0x36,
    kModuleIdentity1 = 0x37,
    kModuleIdentity2 = 0x38,
    kModulePrepareWrite = 0x39,
    kModuleSetPosition = 0x3B,
    kModuleErase = 0x42,
    kModuleWrite = 0x45,
    kModuleRead = 0x46,
};

inline constexpr UCHAR kModuleFrameStart = 0x40;
inline constexpr UCHAR kModuleFrameMarker = 0x71;
inline constexpr UCHAR kModuleAck = 0x01;
inline constexpr UCHAR kModuleDone = 0x03;
inline constexpr UCHAR kModuleProbe = 0x33;
inline constexpr ULONG kModuleFrameOverhead = 8;      // 0x40 0x71 cmd len24 ... crc16
inline constexpr ULONG kModuleAnswerDataOffset = 6;   // data of an ack+data answer
inline constexpr ULONG kModuleConnectTimeoutMs = 250;

// CRC-16, polynomial 0x1021, initial value 0, no reflection, no final XOR.
USHORT ModuleCrc16(const UCHAR* bytes, ULONG length);

// The answer a command expects, in this order: the acknowledgement byte
// 0x01, 0x71, the command byte, and 0x03. With 0x71 and the command byte,
// `extraLength` data bytes follow (the answer is extraLength + 8 bytes).
struct MODULE_ANSWER_PATTERN {
    bool ack;
    bool marker;
    bool command;
    ULONG extraLength;
    bool done;
};
inline constexpr MODULE_ANSWER_PATTERN kAnswerAck{true, false, false, 0, false};
inline constexpr MODULE_ANSWER_PATTERN kAnswerAckDone{true, false, false, 0, true};
constexpr MODULE_ANSWER_PATTERN AnswerAckData(ULONG length) { return {true, true, true, length, false}; }

// The three bulk buffers an exchange works in (frame, answer, pattern),
// each `size` bytes. ModuleBuffers takes them from the device's bulk pool
// and gives them back.
struct MODULE_BUFFERS {
    PUCHAR frame;
    PUCHAR answer;
    PUCHAR pattern;
    ULONG size;
};

class ModuleBuffers {
public:
    explicit ModuleBuffers(WDFDEVICE device);
    ~ModuleBuffers();
    ModuleBuffers(const ModuleBuffers&) = delete;
    ModuleBuffers& operator=(const ModuleBuffers&) = delete;
    // The status of taking them; the buffers are usable only on success.
    NTSTATUS status() const { return status_; }
    const MODULE_BUFFERS& buffers() const { return buffers_; }

private:
    WDFDEVICE device_;
    NTSTATUS status_;
    MODULE_BUFFERS buffers_{};
};

// Builds the frame of `command` with its payload into `frame` (at least
// payloadLength + 8 bytes: else STATUS_INVALID_PARAMETER).
NTSTATUS BuildModuleFrame(UCHAR command, const UCHAR* payload, ULONG payloadLength, PUCHAR frame, ULONG frameSize,
                          PULONG frameLength);

// One command and its answer: builds the frame, the expected pattern and
// its masks, and exchanges them. The answer lands in buffers.answer, its
// length in `answerLength`. Success when the pattern matched and exactly
// the expected length arrived; STATUS_INVALID_DEVICE_STATE when a complete
// answer did not match; STATUS_UNSUCCESSFUL otherwise (time-out).
NTSTATUS BTDisplayQNSendCommandAndReadResponse(WDFDEVICE device, ULONG timeoutMs, UCHAR command,
                                               const UCHAR* payload, ULONG payloadLength,
                                               const MODULE_ANSWER_PATTERN& pattern, const MODULE_BUFFERS& buffers,
                                               PULONG answerLength);

// The exchange itself, over the capture lists.
NTSTATUS BTDisplayQNSendCommandAndAwaitResponseOverBulk(WDFDEVICE device, ULONG timeoutMs, const UCHAR* frame,
                                                        ULONG frameLength, PUCHAR answer, ULONG answerSize,
                                                        ULONG expectedLength, PULONG answerLength, const UCHAR* mask,
                                                        ULONG maskLength, const UCHAR* expected, ULONG expectedBytes);

// Sends `data` in chunks of at most 32 bytes (every chunk after the first
// preceded by 0x40), polling the bridge's free space before each.
NTSTATUS BTDisplayQNSendDataRespectingBaudRate(WDFDEVICE device, ULONG timeoutMs, const UCHAR* data, ULONG length,
                                               PULONG sent);
NTSTATUS BTDisplayQNGetNumFreeBytesInUARTBuffer(WDFDEVICE device, PULONG count);
// The bridge's status word (request 0x4D, preset to 1).
NTSTATUS ReadBridgeStatus(WDFDEVICE device, USHORT* status);

// 19200, 57600 and 115200 only (else STATUS_INVALID_DEVICE_REQUEST, nothing sent).
NTSTATUS BTDisplayQNSetUARTBaudRate(WDFDEVICE device, ULONG timeoutMs, ULONG baud, ULONG clockSelector,
                                    const MODULE_BUFFERS& buffers);

NTSTATUS BTDisplayQNConnectToTopboard(WDFDEVICE device, ULONG initialBaud, ULONG targetBaud, ULONG clockSelector,
                                      ULONG timeoutMs, const MODULE_BUFFERS& buffers);
NTSTATUS BTDisplayQNDisconnectFromTopboard(WDFDEVICE device);

// The link values an operation connects with: the module's clock selector,
// the loader's baud at connection and the baud after it.
struct MODULE_LINK {
    ULONG clockSelector;
    ULONG initialBaud;
    ULONG targetBaud;
};

// True for the two statuses of a device that went away: they end every
// connection attempt and retry loop at once.
constexpr bool IsDeviceGone(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

// The operation mutex held for a whole module operation (see FDO_DATA).
class ModuleOperationHold : public driverutils::KernelMutexHold {
public:
    explicit ModuleOperationHold(PFDO_DATA fdo) : driverutils::KernelMutexHold(&fdo->moduleOperationMutex) {}
};

}  // namespace kx7bulk
