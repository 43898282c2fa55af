/*
 * Repairs a classic bootloader device's stored firmware checksum when it reads blank, and logs the
 * outcome. WriteEEPROMBasedOnCurrentFW raises the firmware-operation counter and enters the
 * bootloader unless the device starts in it. It then calls repair, which reads the stored checksum
 * and, only when IsChecksumBlank says so, sums the application flash frame by frame and writes the
 * low bytes of that sum back. The bootloader is left after repair, and the result code and status
 * go to the event log.
 */
#include "kx7bulk/memory/stored_checksum_repair.h"

#include <algorithm>

#include "driverutils/event_log.h"
#include "driverutils/wide_text.h"
#include "kx7bulk/commands/classic_commands.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kFrameBufferTag = MakeTag("bulk");

// Also used with STATUS_SUCCESS, for a checksum that is not blank: the result code is then nonzero
// while the logged event still reports success.
NTSTATUS fail(PULONG result, ULONG code, NTSTATUS status) {
    *result = code;
    return status;
}

// The byte sum of the application's flash, frame by frame.
NTSTATUS sumApplicationFlash(WDFDEVICE device, PULONG result, PULONG sum) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    const ULONG unit = caps.flashAddressUnit;
    const ULONG maxTransfer = caps.flashMaxTransfer;
    // Checked before anything divides by the transfer size.
    if (maxTransfer == 0 || caps.flashEndAddress < caps.appStartAddress) {
        return fail(result, kRepairNoTransferLayout, STATUS_INVALID_DEVICE_STATE);
    }
    // Computed in 64 bits before any division. For example, appStartAddress 0x1000,
    // flashEndAddress 0x7FFF and unit 2 give 0x7000 units, that is 57344 bytes; with maxTransfer
    // 64 that is 896 frames.
    const ULONG64 bytes = (ULONG64(caps.flashEndAddress) - caps.appStartAddress + 1) * unit;
    if (bytes % maxTransfer != 0) return fail(result, kRepairNotWholeFrames, STATUS_INVALID_DEVICE_STATE);
    auto* frame = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, maxTransfer, kFrameBufferTag));
    if (frame == nullptr) return fail(result, kRepairNoMemory, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = STATUS_SUCCESS;
    // Addresses count flash units, not bytes: in the example above, each 64-byte frame moves the
    // address on by 64 / 2 = 32 units.
    USHORT address = USHORT(caps.appStartAddress);
    for (ULONG64 i = 0; i < bytes / maxTransfer; ++i) {
        // The frame is cleared before every read, so bytes a read leaves unfilled add nothing to
        // the sum.
        std::fill_n(frame, maxTransfer, UCHAR(0));
        MEMORY_TRANSFER transfer{};
        status = ReadData(device, kSpaceFlash, address, frame, maxTransfer, TRUE, &transfer);
        if (!NT_SUCCESS(status)) {
            *result = kRepairReadFailed;
            break;
        }
        // The sum is a ULONG that starts at 0 in repair and keeps only its low 32 bits.
        for (ULONG b = 0; b < maxTransfer; ++b) *sum += frame[b];
        address = USHORT(address + maxTransfer / unit);
    }
    ExFreePoolWithTag(frame, kFrameBufferTag);
    return status;
}

// In the bootloader: reads the stored checksum and, when it is blank,
// writes the recomputed one.
NTSTATUS repair(WDFDEVICE device, PULONG result) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    if (caps.flashAddressUnit == 0) return fail(result, kRepairNoTransferLayout, STATUS_INVALID_DEVICE_STATE);
    if (!caps.checkBlankChecksum) return STATUS_SUCCESS;

    // Capped at 4 because `stored` holds four bytes; any unread upper bytes stay 0.
    const ULONG length = std::min<ULONG>(caps.checksumLength, 4);
    UCHAR stored[4] = {};
    MEMORY_TRANSFER transfer{};
    NTSTATUS status =
        ReadData(device, caps.checksumMemorySpace, USHORT(caps.checksumAddress), stored, length, TRUE, &transfer);
    if (!NT_SUCCESS(status)) return fail(result, kRepairChecksumUnreadable, status);
    // Assembled lowest byte first. With length 2 and bytes FF FF, value is 0x0000FFFF.
    const ULONG value = ULONG(stored[0]) | ULONG(stored[1]) << 8 | ULONG(stored[2]) << 16 | ULONG(stored[3]) << 24;
    // A checksum that is there stays as it is.
    if (!IsChecksumBlank(value, caps.blankChecksumMask, caps.blankChecksumByte)) {
        return fail(result, kRepairChecksumNotBlank, STATUS_SUCCESS);
    }

    ULONG sum = 0;
    status = sumApplicationFlash(device, result, &sum);
    if (!NT_SUCCESS(status)) return status;
    // The sum is written lowest byte first, and only its first `length` bytes.
    const UCHAR bytes[4] = {UCHAR(sum), UCHAR(sum >> 8), UCHAR(sum >> 16), UCHAR(sum >> 24)};
    status = WriteData(device, caps.checksumMemorySpace, USHORT(caps.checksumAddress), bytes, length, TRUE, &transfer);
    if (!NT_SUCCESS(status)) return fail(result, kRepairWriteFailed, status);
    // A write that reports a byte count other than the full checksumLength counts as failed.
    if (transfer.bytes != caps.checksumLength) return fail(result, kRepairWriteFailed, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

void logOutcome(PFDO_DATA fdo, ULONG result, NTSTATUS status) {
    WCHAR text[64];
    const ULONG numbers[2] = {result, ULONG(status)};
    driverutils::text::FormatHex(text, sizeof(text), "Code:%x status:%x", numbers, 2);
    driverutils::LogEvent(fdo->wdmDevice, NT_SUCCESS(status) ? kEepromRewriteSucceeded : kEepromRewriteFailed, text);
}

}  // namespace

bool IsChecksumBlank(ULONG value, ULONGLONG mask, UCHAR blankByte) {
    bool selected = false;
    for (int i = 0; i < 4; ++i) {
        // A mask byte selects its value byte only when it is exactly 0xFF. With mask 0x0000FFFF,
        // blank byte 0xFF and value 0x1234FFFF, bytes 0 and 1 match, so the result is true; mask 0
        // selects nothing and gives false.
        if (((mask >> (8 * i)) & 0xFF) != 0xFF) continue;
        if (UCHAR(value >> (8 * i)) != blankByte) return false;
        selected = true;
    }
    return selected;
}

void WriteEEPROMBasedOnCurrentFW(WDFDEVICE device, PULONG result) {
    PFDO_DATA fdo = FdoGetData(device);
    *result = 0;
    // Raised for the whole operation and lowered on every path at the end.
    InterlockedIncrement(&fdo->firmwareOperations);
    NTSTATUS status = STATUS_SUCCESS;
    if (!fdo->caps.bulkBootloader) {
        status = fail(result, kRepairNotClassic, STATUS_INVALID_DEVICE_REQUEST);
    } else {
        if (!fdo->caps.bootloaderAtStart) {
            status = EnterBootloader(device);
            if (!NT_SUCCESS(status)) *result = kRepairEnterFailed;
        }
        // A device that did not enter is not asked to leave.
        if (NT_SUCCESS(status)) {
            status = repair(device, result);
            // Runs even when the device started in its bootloader and was not entered here.
            ExitBootloader(device);
        }
    }
    logOutcome(fdo, *result, status);
    InterlockedDecrement(&fdo->firmwareOperations);
}

}  // namespace kx7bulk
