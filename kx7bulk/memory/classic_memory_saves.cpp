#include "kx7bulk/memory/classic_memory_saves.h"

#include <cstring>

#include "kx7bulk/commands/classic_commands.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kFrameBufferTag = MakeTag("bulk");
inline constexpr ULONG kProductWithoutSaves = 4;

// One memory space as the save reads it: `bytes` bytes from the 16-bit
// address `start`, `maxTransfer` bytes a frame.
struct SpaceRead {
    ULONG space;
    ULONG start;
    ULONG bytes;
    ULONG maxTransfer;
};

// The space's size in bytes, or false when its range or transfer size
// cannot make frames (checked before any division by the transfer size).
bool spaceBytes(ULONG start, ULONG end, ULONG unit, ULONG maxTransfer, ULONG* bytes) {
    if (unit == 0 || maxTransfer == 0 || end < start) return false;
    const ULONG64 size = (ULONG64(end) - start + 1) * unit;
    if (size > 0xFFFFFFFFull) return false;
    *bytes = ULONG(size);
    return true;
}

// Reads the space frame by frame into `out`, adding the bytes to *sum when
// one is given and counting them in *stored. False at the first failed
// frame: what came before stays, the rest stays zero.
bool readSpace(WDFDEVICE device, const SpaceRead& s, ULONG unit, PUCHAR frame, PUCHAR out, PULONG sum,
               PULONG stored) {
    USHORT address = USHORT(s.start);
    const ULONG frames = s.bytes / s.maxTransfer;
    for (ULONG i = 0; i < frames; ++i) {
        std::memset(frame, 0, s.maxTransfer);
        MEMORY_TRANSFER transfer{};
        if (!NT_SUCCESS(ReadData(device, s.space, address, frame, s.maxTransfer, FALSE, &transfer))) return false;
        std::memcpy(out + i * s.maxTransfer, frame, s.maxTransfer);
        if (sum != nullptr) {
            for (ULONG b = 0; b < s.maxTransfer; ++b) *sum += frame[b];
        }
        *stored += s.maxTransfer;
        address = USHORT(address + s.maxTransfer / unit);
    }
    return true;
}

void storeUlong(PUCHAR at, ULONG value) {
    at[0] = UCHAR(value);
    at[1] = UCHAR(value >> 8);
    at[2] = UCHAR(value >> 16);
    at[3] = UCHAR(value >> 24);
}

PUCHAR allocateFrame(ULONG bytes) {
    return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kFrameBufferTag));
}

// The flash save, and with `withEeprom` the flash and EEPROM save. Runs with
// the firmware-operation counter raised.
void saveSpaces(WDFDEVICE device, bool withEeprom, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
                PULONG stored) {
    PFDO_DATA fdo = FdoGetData(device);
    const BASIC_DEVICE_CAPS& caps = fdo->caps;
    const ULONG unit = caps.flashAddressUnit;
    SpaceRead flash{kSpaceFlash, caps.flashStartAddress, 0, caps.flashMaxTransfer};
    SpaceRead eeprom{kSpaceEeprom, caps.eepromStartAddress, 0, caps.eepromMaxTransfer};
    // The layout's verdict, known before the device is asked anything: the
    // size it gives is reported whatever the bootloader entry does.
    ULONG layoutResult = 0;
    ULONG64 total = 0;
    if (!spaceBytes(caps.flashStartAddress, caps.flashEndAddress, unit, flash.maxTransfer, &flash.bytes) ||
        (withEeprom &&
         !spaceBytes(caps.eepromStartAddress, caps.eepromEndAddress, unit, eeprom.maxTransfer, &eeprom.bytes))) {
        layoutResult = kSaveNoTransferLayout;
    } else if (flash.bytes % flash.maxTransfer != 0 || (withEeprom && eeprom.bytes % eeprom.maxTransfer != 0)) {
        layoutResult = kSaveNotWholeFrames;
    } else {
        total = ULONG64(flash.bytes) + eeprom.bytes + 8;
        if (total > 0xFFFFFFFFull) layoutResult = kSaveNoTransferLayout;
    }
    if (!caps.bootloaderAtStart && !NT_SUCCESS(EnterBootloader(device))) {
        // Not in the bootloader: nothing is read (its answers would not be
        // the memory's) and nothing stored, but the caller learns the size.
        if (layoutResult == 0) *size = ULONG(total);
        *result = kSaveEnterFailed;
        return;
    }
    if (layoutResult != 0) {
        *result = layoutResult;
        return;
    }
    *size = ULONG(total);
    if (buffer == nullptr || capacity < *size) {
        *result = kSaveBufferTooSmall;
        return;
    }
    std::memset(buffer, 0, capacity);

    const ULONG sumAt = flash.bytes + eeprom.bytes;
    bool summed = false;
    PUCHAR flashFrame = allocateFrame(flash.maxTransfer);
    PUCHAR eepromFrame = withEeprom && flashFrame != nullptr ? allocateFrame(eeprom.maxTransfer) : nullptr;
    if (flashFrame == nullptr || (withEeprom && eepromFrame == nullptr)) {
        *result = kSaveNoMemory;
    } else {
        ULONG sum = 0;
        bool complete = readSpace(device, flash, unit, flashFrame, buffer, &sum, stored);
        if (complete && withEeprom) {
            complete = readSpace(device, eeprom, unit, eepromFrame, buffer + flash.bytes, nullptr, stored);
        }
        if (complete) {
            storeUlong(buffer + sumAt, sum);
            *stored += 4;
            summed = true;
        } else {
            *result = kSaveReadFailed;
        }
    }
    if (flashFrame != nullptr) ExFreePoolWithTag(flashFrame, kFrameBufferTag);
    if (eepromFrame != nullptr) ExFreePoolWithTag(eepromFrame, kFrameBufferTag);
    // The flash save records its outcome also after a failed read; the
    // combined one only after a complete one.
    if (flash.bytes != 0 && (!withEeprom || (eeprom.bytes != 0 && summed))) {
        storeUlong(buffer + sumAt + 4, *result);
        *stored += 4;
    }
}

void save(WDFDEVICE device, bool withEeprom, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
          PULONG stored) {
    PFDO_DATA fdo = FdoGetData(device);
    *size = 0;
    *stored = 0;
    // Only the classic bootloader reads memory frame by frame.
    if (fdo->caps.productCode == kProductWithoutSaves || !fdo->caps.bulkBootloader) return;
    InterlockedIncrement(&fdo->firmwareOperations);
    saveSpaces(device, withEeprom, buffer, capacity, size, result, stored);
    InterlockedDecrement(&fdo->firmwareOperations);
}

}  // namespace

void SaveFlashMemorySpace(WDFDEVICE device, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
                          PULONG stored) {
    save(device, false, buffer, capacity, size, result, stored);
}

void SaveFlashEEPROMMemorySpaces(WDFDEVICE device, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
                                 PULONG stored) {
    save(device, true, buffer, capacity, size, result, stored);
}

}  // namespace kx7bulk
