/*
 * Reads the write echoes the capture has queued, while the processor is selected through
 * ProcessorScope for the whole check. RunningPartialCheck takes each queued buffer and counts it.
 * It drops buffers that are not echoes, are too short, or fall outside the image type's address
 * window, and compares the rest with the expected payload at the same offset. Every buffer taken
 * goes back through ReturnCapturedBuffer, including on an early return. FlushPartialCheckQueue
 * moves whatever is still filled to the ready list without looking at it.
 */
#include "kx7bulk/update/write_echo_check.h"

#include <cstring>

#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "platform/kernel/dispatcher.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kEchoCheckedBelowBootloader = 8;

struct EchoWindow {
    ULONG start;
    ULONG end;  // exclusive
};

// Each window runs upperRegionSize past its flash end. Example: app 0x4000, flash end 0xFFFF and
// upper 0x200 give [0x4000, 0x10200) for an application image.
bool windowFor(const TX_FLASH_VIEW& view, ULONG imageType, EchoWindow* window) {
    const ULONG upper = view.upperRegionSize;
    switch (imageType) {
    case kImageApplication:
        *window = {view.appStartAddress, view.flashEndAddress + 1 + upper};
        return true;
    case kImageFull:
        *window = {view.flashStartAddress, view.flashEndAddress + 1 + upper};
        return true;
    case kImageBootloaderOnly:
        *window = {view.flashStartAddress, view.appStartAddress + upper};
        return true;
    default:
        return false;
    }
}

// The echoed address and where its payload lies in the packet; false for a
// packet too short to hold them.
bool decodeEcho(const TX_FLASH_VIEW& view, const CAPTURE_NODE& node, ULONG* address, ULONG* payloadAt) {
    // receivedCount is clamped so a count above the buffer's length cannot pass the length checks
    // below.
    const ULONG received = node.receivedCount < node.bufferLength ? node.receivedCount : node.bufferLength;
    const UCHAR* p = node.buffer;
    // In the 32-bit layout, bytes 1 to 4 carry the address (least significant first) and the
    // payload starts at byte 8. A 16-byte payload needs 24 bytes.
    if (view.streamLength32) {
        *payloadAt = 8;
        if (received < 8 + view.echoPayloadLength) return false;
        *address = ULONG(p[1]) | ULONG(p[2]) << 8 | ULONG(p[3]) << 16 | ULONG(p[4]) << 24;
        return true;
    }
    *payloadAt = 3;
    const ULONG needed = 3 + view.echoPayloadLength + (view.addressExtensionByte ? 1 : 0);
    if (received < needed) return false;
    *address = ULONG(p[1]) | ULONG(p[2]) << 8;
    if (view.addressExtensionByte) *address |= ULONG(p[3 + view.echoPayloadLength]) << 16;
    return true;
}

}  // namespace


ULONG RunningPartialCheck(WDFDEVICE device, ULONG processor, ULONG imageType, const UCHAR* expected,
                          ULONG payloadLength, PULONG echoCount) {
    PFDO_DATA fdo = FdoGetData(device);
    ULONG result = kEchoesGood;
    ProcessorScope scope(device, processor);
    // When the processor cannot be selected, nothing is taken from the queue.
    if (!NT_SUCCESS(scope.status())) return result;
    const TX_FLASH_VIEW view = FlashViewFor(fdo, processor);
    EchoWindow window{};
    if (!windowFor(view, imageType, &window)) return result;

    // Saved so that a mismatch can undo the counting done by this call.
    const ULONG countAtEntry = *echoCount;
    while (CAPTURE_NODE* node = TakeCapturedBuffer(fdo)) {
        ++*echoCount;
        ULONG address = 0;
        ULONG payloadAt = 0;
        // Skipped buffers are still counted. Refusing addresses below echoAddressOffset keeps the
        // subtraction below from underflowing.
        if (view.bootloaderVersion >= kEchoCheckedBelowBootloader || node->receivedCount == 0 ||
            node->buffer[0] != view.captureId4 || !decodeEcho(view, *node, &address, &payloadAt) || address == 0 ||
            address < view.echoAddressOffset) {
            ReturnCapturedBuffer(fdo, node);
            continue;
        }
        // The data's own address must lie in the window with its whole
        // payload; compared against the file, within the payload too.
        const ULONG dataAddress = address - view.echoAddressOffset;
        // The end is computed in 64 bits so an address near the top cannot wrap past the window
        // test.
        const ULONGLONG dataEnd = ULONGLONG(dataAddress) + view.echoPayloadLength;
        if (dataAddress < window.start || dataEnd > window.end) {
            ReturnCapturedBuffer(fdo, node);
            continue;
        }
        if (expected == nullptr) {
            result = dataAddress;
            ReturnCapturedBuffer(fdo, node);
            continue;
        }
        // Example: window start 0x4000 and data address 0x4040 compare expected bytes from offset
        // 0x40.
        const ULONG offset = dataAddress - window.start;
        if (ULONGLONG(offset) + view.echoPayloadLength > payloadLength) {
            ReturnCapturedBuffer(fdo, node);
            continue;
        }
        const bool differs = std::memcmp(expected + offset, node->buffer + payloadAt, view.echoPayloadLength) != 0;
        ReturnCapturedBuffer(fdo, node);
        if (differs) {
            *echoCount = countAtEntry;
            return dataAddress;
        }
    }
    return result;
}

void FlushPartialCheckQueue(WDFDEVICE device) {
    LARGE_INTEGER pause;
    // The negative value is a relative wait in 100 ns units, so 50 ms gives -500000.
    pause.QuadPart = -10'000LL * kFlushPauseMs;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    TransferAllFilledTargetedBulkBuffersToReadyList(FdoGetData(device));
}

}  // namespace kx7bulk
