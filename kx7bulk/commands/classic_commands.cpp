/*
 * The classic bootloader commands over bulk: entering and leaving the bootloader, reading a memory
 * space, writing flash, the third space or EEPROM. Each memory command checks the address against
 * a SpaceRange taken from the device's command capabilities, builds the address fields and, for
 * writes, the data area, then exchanges one frame with BulkCommandExchange. A write's counts are
 * then cut to what the device took, and the answer's word is handed back in the MEMORY_TRANSFER.
 * inBootloader is set by EnterBootloader and cleared by ExitBootloader; flash writes need it set.
 */
#include "kx7bulk/commands/classic_commands.h"

#include <algorithm>
#include <cstring>

#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/support/scratch_buffer.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kEnterTimeoutMs = 1000;
inline constexpr ULONG kSendTimeoutMs = 50;
inline constexpr ULONG kMemoryAnswerMs = 250;

// A space's limits: first and last address, the largest block, how many bytes one address holds
// (unit), and the low address bits that must be zero (alignMask).
struct SpaceRange {
    ULONG start;
    ULONG end;
    ULONG maxTransfer;
    ULONG unit;
    ULONG alignMask;
};

// Every classic command needs both capabilities; without them each returns
// STATUS_INVALID_DEVICE_REQUEST.
bool classicAllowed(const TRANSPORT_CAPABILITIES& caps) { return caps.bulkBootloader && caps.bulkWrite; }

bool inBootloader(PFDO_DATA fdo) { return InterlockedCompareExchange(&fdo->inBootloader, 0, 0) != 0; }

// An address inside the range whose transfer of `length` bytes ends no
// later than the range's end + 1.
bool fits(const SpaceRange& range, USHORT address, ULONG length) {
    if (address & range.alignMask) return false;
    if (address < range.start || address > range.end) return false;
    // Length is in bytes and addresses count units. With start 0x100, end 0x1FF, unit 2: at 0x1F0,
    // 32 bytes need 16 addresses and end at 0x200, which fits, while 64 bytes end at 0x210 and do
    // not.
    return ULONG(address) + length / range.unit <= range.end + 1;
}

// The frame's data area: what the largest block allows and the bulk buffer holds.
ULONG frameDataBytes(PFDO_DATA fdo, ULONG maxTransfer) {
    // A bulk buffer no larger than the header leaves no room, so nothing can be written.
    const ULONG buffer = fdo->bulkBufferSize > kFrameHeaderBytes ? fdo->bulkBufferSize - kFrameHeaderBytes : 0;
    return std::min(maxTransfer, buffer);
}

// Writes the data into the frame's data area (`area`, `room` bytes); with
// the stride every whole word is followed by its zero pad bytes. The room
// bounds both, and what did not fit is not counted as written. Returns the
// bytes of the area used.
ULONG fillFrameData(PUCHAR area, const UCHAR* data, ULONG length, bool strided, ULONG wordBytes, ULONG padBytes,
                    ULONG room, MEMORY_TRANSFER& done) {
    ULONG used = 0;
    while (done.bytes < length && used < room) {
        // Without the stride one word spans the whole length, so the data is copied straight until
        // it runs out or the room does.
        const ULONG word = strided ? wordBytes : length;
        ULONG copied = 0;
        for (; copied < word && done.bytes < length && used < room; ++copied, ++used) {
            area[used] = data[done.bytes++];
        }
        // Pad bytes follow only a whole word. With 3-byte words, 1 pad byte and 7 bytes: 3 data,
        // pad, 3 data, pad, 1 data, giving used 9, bytes 7, pad 2.
        if (strided && copied == word) {
            for (ULONG i = 0; i < padBytes && used < room; ++i, ++used, ++done.padBytes) area[used] = 0;
        }
    }
    return used;
}

// A device that took only part of the frame wrote only the data inside
// that part: the counts are cut to the data area it took (`sent` frame
// bytes less the header), walking the same word and pad pattern the frame
// was filled with.
void limitToTaken(MEMORY_TRANSFER& done, ULONG sent, bool strided, ULONG wordBytes, ULONG padBytes) {
    const ULONG area = sent > kFrameHeaderBytes ? sent - kFrameHeaderBytes : 0;
    // The device took the whole data area: the counts stand.
    if (area >= done.bytes + done.padBytes) return;
    if (!strided) {
        done.bytes = std::min(done.bytes, area);
        done.padBytes = 0;
        return;
    }
    MEMORY_TRANSFER taken{};
    ULONG position = 0;
    while (position < area && taken.bytes < done.bytes) {
        ULONG copied = 0;
        for (; copied < wordBytes && position < area && taken.bytes < done.bytes; ++copied, ++position) ++taken.bytes;
        // A word the device cut short has no pad after it. With 3-byte words, 1 pad and an area of
        // 5: 3 bytes, 1 pad, 1 byte, so bytes 4, pad 1.
        if (copied != wordBytes) break;
        for (ULONG i = 0; i < padBytes && position < area && taken.padBytes < done.padBytes; ++i, ++position) {
            ++taken.padBytes;
        }
    }
    done.bytes = taken.bytes;
    done.padBytes = taken.padBytes;
}

// Frame bytes 2 and 3: the address, or its low byte and a count.
inline constexpr ULONG kFrameFieldBytes = 2;

// The size of the copy of an accepted answer.
ULONG answerBytes(PFDO_DATA fdo) { return fdo->readerConfiguration.answerLength; }

void clear(MEMORY_TRANSFER* result) {
    // A null result is allowed, and every command then reports nothing.
    if (result != nullptr) *result = MEMORY_TRANSFER{};
}

// The exchange, the accepted answer copied to `answer` (answerBytes, pool).
NTSTATUS exchange(WDFDEVICE device, UCHAR code, const UCHAR* fields, ULONG fieldLength, ULONG sendMs,
                  ULONG answerMs, bool strict, ScratchBuffer& answer, ULONG* received = nullptr,
                  ULONG* sent = nullptr) {
    // A failed allocation of the answer buffer stops the exchange before anything is sent.
    if (!answer.allocated()) return STATUS_INSUFFICIENT_RESOURCES;
    BULK_COMMAND command{code, fields, fieldLength, sendMs, answerMs, strict};
    ULONG count = 0;
    const NTSTATUS status = BulkCommandExchange(device, command, answer.data(), &count, sent);
    // The count is handed out even when the exchange fails.
    if (received != nullptr) *received = count;
    return status;
}

}  // namespace

void InitializeDeviceCommands(WDFDEVICE device, const COMMAND_CAPABILITIES& commands) {
    PFDO_DATA fdo = FdoGetData(device);
    // The capabilities are kept for every later command; the mutexes and the selection state start
    // afresh with the device.
    fdo->commands = commands;
    KeInitializeMutex(&fdo->simEepromMutex, 0);
    KeInitializeMutex(&fdo->selectionMutex, 0);
    fdo->currentProcessor = 0;
    fdo->previousProcessor = 0;
    fdo->selectionReferences = 0;
}

NTSTATUS EnterBootloader(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!classicAllowed(fdo->capabilities)) return STATUS_INVALID_DEVICE_REQUEST;
    // Already in the bootloader: success with nothing sent.
    if (inBootloader(fdo)) return STATUS_SUCCESS;
    ScratchBuffer answer(answerBytes(fdo));
    const NTSTATUS status =
        exchange(device, kCommandEnterBootloader, nullptr, 0, kEnterTimeoutMs, kEnterTimeoutMs, false, answer);
    // Success sets the flag; the answer itself is not examined.
    if (NT_SUCCESS(status)) InterlockedExchange(&fdo->inBootloader, 1);
    return status;
}

NTSTATUS ExitBootloader(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!classicAllowed(fdo->capabilities)) return STATUS_INVALID_DEVICE_REQUEST;
    if (!inBootloader(fdo)) return STATUS_UNSUCCESSFUL;
    PUCHAR frame = nullptr;
    NTSTATUS status = AllocateBulkBuffer(device, &frame);
    if (!NT_SUCCESS(status)) return status;
    frame[0] = kFrameMarker;
    frame[1] = kCommandExitBootloader;
    // The device may leave at the first frame; the others make sure it
    // heard one. No answer is awaited.
    for (ULONG i = 0; i < kCommandAttempts; ++i) {
        // The frame goes out at the whole bulk buffer size; the flag is cleared by any attempt
        // that succeeds, while the status returned is the last attempt's.
        status = FirmwareSendBulk(device, frame, fdo->bulkBufferSize, kSendTimeoutMs, 1, nullptr);
        if (NT_SUCCESS(status)) InterlockedExchange(&fdo->inBootloader, 0);
    }
    FreeBulkBuffer(device, frame);
    return status;
}

NTSTATUS ReadData(WDFDEVICE device, ULONG space, USHORT address, PUCHAR buffer, ULONG length, BOOLEAN stride,
                  MEMORY_TRANSFER* result) {
    clear(result);
    PFDO_DATA fdo = FdoGetData(device);
    if (!classicAllowed(fdo->capabilities)) return STATUS_INVALID_DEVICE_REQUEST;
    const COMMAND_CAPABILITIES& c = fdo->commands;
    SpaceRange range{};
    switch (space) {
    case kSpaceFlash:
        // A unit of 0 is refused before fits(), which divides by it.
        if (c.flashAddressUnit == 0) return STATUS_INVALID_DEVICE_STATE;
        range = {c.flashStartAddress, c.flashEndAddress, c.flashMaxTransfer, c.flashAddressUnit, c.readAddressAlignMask};
        break;
    // The third space uses the flash address unit.
    case kSpaceThird:
        if (!c.space3Supported) return STATUS_INVALID_DEVICE_REQUEST;
        if (c.flashAddressUnit == 0) return STATUS_INVALID_DEVICE_STATE;
        range = {c.space3StartAddress, c.space3EndAddress, c.space3MaxTransfer, c.flashAddressUnit,
                 c.readAddressAlignMask};
        break;
    case kSpaceEeprom:
        if (!c.eepromSpaceSupported) return STATUS_INVALID_DEVICE_REQUEST;
        if (c.eepromAddressUnit == 0) return STATUS_INVALID_DEVICE_STATE;
        range = {c.eepromStartAddress, c.eepromEndAddress, c.eepromMaxTransfer, c.eepromAddressUnit,
                 c.readAddressAlignMask};
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    // Striding needs both the caller's request and the device's capability; then words and pads
    // must both be non-zero or the loop below would never move on.
    const bool strided = stride && c.readStride;
    if (strided && (c.readWordBytes == 0 || c.readPadBytes == 0)) return STATUS_INVALID_DEVICE_STATE;
    if (!fits(range, address, length)) return STATUS_INVALID_ADDRESS;
    // Checked after fits(): an address out of range gives STATUS_INVALID_ADDRESS even for an
    // oversized length.
    if (length > range.maxTransfer) return STATUS_INVALID_PARAMETER;

    // The address goes low byte first in the two field bytes.
    const UCHAR fields[2] = {UCHAR(address), UCHAR(address >> 8)};
    ScratchBuffer answer(answerBytes(fdo));
    ULONG received = 0;
    const NTSTATUS status = exchange(device, kCommandReadMemory, fields, sizeof(fields), kSendTimeoutMs,
                                     kMemoryAnswerMs, false, answer, &received);
    if (!NT_SUCCESS(status)) return status;
    MEMORY_TRANSFER done{};
    // Answer bytes 2 and 3 as a little-endian word.
    done.answerWord = USHORT(answer[2] | answer[3] << 8);
    // The data the answer can hold: never past the answer buffer.
    const ULONG available = std::min<ULONG>(range.maxTransfer, ULONG(answer.size()) - kFrameHeaderBytes);
    const UCHAR* data = answer.data() + kFrameHeaderBytes;
    if (!strided) {
        done.bytes = std::min(length, available);
        std::memcpy(buffer, data, done.bytes);
    } else {
        // Positions count from 1; every (word + 1)-th is a pad position.
        // A whole word is followed by its pad bytes, also the last one, so
        // data and pad bytes together cover whole device words.
        ULONG position = 0;
        // With 2-byte words, 2 pad bytes, length 5 and 12 bytes available: data at positions 0-1,
        // 4-5 and 8, pads 2-3 and 6-7 skipped, so bytes 5 and pad 4.
        while (done.bytes < length && position < available) {
            ULONG copied = 0;
            for (; copied < c.readWordBytes && done.bytes < length && position < available; ++copied) {
                buffer[done.bytes++] = data[position++];
            }
            if (copied == c.readWordBytes) {
                const ULONG skip = std::min(c.readPadBytes, available - position);
                position += skip;
                done.padBytes += skip;
            }
        }
    }
    // A read shorter than asked still succeeds; done.bytes says how much came.
    if (result != nullptr) *result = done;
    return STATUS_SUCCESS;
}

NTSTATUS WriteFlashBlock(WDFDEVICE device, ULONG space, USHORT address, const UCHAR* data, ULONG length,
                         BOOLEAN stride, MEMORY_TRANSFER* result) {
    clear(result);
    PFDO_DATA fdo = FdoGetData(device);
    if (!classicAllowed(fdo->capabilities)) return STATUS_INVALID_DEVICE_REQUEST;
    const COMMAND_CAPABILITIES& c = fdo->commands;
    // Flash writes need the bootloader entered first, unlike reads and EEPROM writes.
    if (!inBootloader(fdo)) return STATUS_INVALID_DEVICE_STATE;
    SpaceRange range{};
    if (space == kSpaceFlash) {
        // Flash writing starts at appStartAddress, not flashStartAddress, so addresses below the
        // application are refused; the third space has its own alignment mask.
        range = {c.appStartAddress, c.flashEndAddress, c.flashMaxTransfer, c.flashAddressUnit, c.flashWriteAlignMask};
    } else if (space == kSpaceThird && c.space3Supported) {
        range = {c.space3StartAddress, c.space3EndAddress, c.space3MaxTransfer, c.flashAddressUnit, c.space3AlignMask};
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (range.unit == 0) return STATUS_INVALID_DEVICE_STATE;
    if (!fits(range, address, length)) return STATUS_INVALID_ADDRESS;
    if (length > range.maxTransfer) return STATUS_INVALID_PARAMETER;

    // Unlike reading, a pad size of 0 is allowed here: whole words are then followed by no pad.
    const bool strided = stride && c.writeStride && c.writeWordBytes != 0;
    const ULONG room = frameDataBytes(fdo, range.maxTransfer);
    // The two address bytes and then the data area, sized to the room, not to the length asked.
    ScratchBuffer fields(kFrameFieldBytes + room);
    if (!fields.allocated()) return STATUS_INSUFFICIENT_RESOURCES;
    fields[0] = UCHAR(address);
    fields[1] = UCHAR(address >> 8);
    MEMORY_TRANSFER done{};
    const ULONG used = fillFrameData(fields.data() + kFrameFieldBytes, data, length, strided, c.writeWordBytes,
                                     c.writePadBytes, room, done);
    ScratchBuffer answer(answerBytes(fdo));
    ULONG sent = 0;
    // Only the part of the data area in use is sent; flash answers are checked strictly.
    const NTSTATUS status = exchange(device, kCommandWriteFlash, fields.data(), kFrameFieldBytes + used,
                                     kSendTimeoutMs, kMemoryAnswerMs, true, answer, nullptr, &sent);
    if (!NT_SUCCESS(status)) return status;
    // The counts first reflect what fitted in the frame, then what the device took.
    limitToTaken(done, sent, strided, c.writeWordBytes, c.writePadBytes);
    done.answerWord = USHORT(answer[2] | answer[3] << 8);
    if (result != nullptr) *result = done;
    return STATUS_SUCCESS;
}

NTSTATUS WriteEEPROMData(WDFDEVICE device, USHORT address, const UCHAR* data, ULONG length, BOOLEAN stride,
                         MEMORY_TRANSFER* result) {
    clear(result);
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    // No bootloader state is required for EEPROM writes.
    if (!classicAllowed(fdo->capabilities) || !c.eepromSpaceSupported) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG unit = c.eepromAddressUnit;
    if (unit == 0) return STATUS_INVALID_DEVICE_STATE;
    // The range and alignment of reading space 1.
    const SpaceRange range{c.eepromStartAddress, c.eepromEndAddress, c.eepromMaxTransfer, unit, c.readAddressAlignMask};
    if (!fits(range, address, length)) return STATUS_INVALID_ADDRESS;
    if (length > range.maxTransfer) return STATUS_INVALID_PARAMETER;

    const bool strided = stride && c.writeStride && c.writeWordBytes != 0;
    const ULONG room = frameDataBytes(fdo, range.maxTransfer);
    ScratchBuffer fields(kFrameFieldBytes + room);
    if (!fields.allocated()) return STATUS_INSUFFICIENT_RESOURCES;
    // Only the address's low byte is sent; the second field byte carries the count.
    fields[0] = UCHAR(address);
    MEMORY_TRANSFER done{};
    const ULONG used = fillFrameData(fields.data() + kFrameFieldBytes, data, length, strided, c.writeWordBytes,
                                     c.writePadBytes, room, done);
    ULONG count = 0;
    if (strided) {
        const ULONG total = done.bytes + done.padBytes;
        const ULONG remainder = total % unit;
        count = total / unit + (remainder != 0 ? unit - remainder : 0);
    } else {
        // What fitted in the frame, not what was asked: the device writes
        // the frame's bytes.
        count = unit == 1 ? done.bytes : std::max<ULONG>(1, done.bytes / unit);
    }
    fields[1] = UCHAR(count);
    ScratchBuffer answer(answerBytes(fdo));
    ULONG sent = 0;
    const NTSTATUS status = exchange(device, kCommandWriteEeprom, fields.data(), kFrameFieldBytes + used,
                                     kSendTimeoutMs, kMemoryAnswerMs, false, answer, nullptr, &sent);
    if (!NT_SUCCESS(status)) return status;
    limitToTaken(done, sent, strided, c.writeWordBytes, c.writePadBytes);
    // The address's high byte is ORed over the answer's word: address 0x1234 with answer bytes
    // 0x56, 0x00 gives 0x1256.
    done.answerWord = USHORT((address & 0xFF00) | (answer[2] | answer[3] << 8));
    if (result != nullptr) *result = done;
    return STATUS_SUCCESS;
}

NTSTATUS WriteData(WDFDEVICE device, ULONG space, USHORT address, const UCHAR* data, ULONG length, BOOLEAN stride,
                   MEMORY_TRANSFER* result) {
    clear(result);
    // A device without bulk write gets success with nothing written and zero counts in `result`.
    if (!FdoGetData(device)->capabilities.bulkWrite) return STATUS_SUCCESS;
    switch (space) {
    case kSpaceFlash:
    // The flash and third spaces share WriteFlashBlock, which picks the range by `space`; EEPROM
    // has its own frame.
    case kSpaceThird: return WriteFlashBlock(device, space, address, data, length, stride, result);
    case kSpaceEeprom: return WriteEEPROMData(device, address, data, length, stride, result);
    default: return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace kx7bulk
