/*
 * Writes a byte range into flash space in frames no larger than flashMaxTransfer, starting at the
 * low 16 bits of appStartAddress. Each frame moves the address on by the bytes the device accepted
 * divided by flashAddressUnit, so byte counts and addresses differ by that unit. The loop stops at
 * the first failed or short frame, and *written then holds the bytes taken up to that point.
 */
#include "kx7bulk/update/classic_flash_writer.h"

#include <algorithm>

#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/update/classic_update.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {

NTSTATUS WriteClassicFlashArea(WDFDEVICE device, const UCHAR* source, ULONG length, FlashSource kind,
                               PULONG result, PULONG written) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    *result = kClassicUpdateSucceeded;
    *written = 0;
    if (caps.flashAddressUnit == 0 || caps.flashMaxTransfer == 0) {
        *result = kClassicNoTransferSize;
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The classic map is 16 bits wide: the frame carries the low 16 bits.
    USHORT address = USHORT(caps.appStartAddress);
    ULONG offset = 0;
    while (offset < length) {
        // The last frame carries the remainder: length 1000 with flashMaxTransfer 256 gives frames
        // of 256, 256, 256 and 232.
        const ULONG chunk = std::min(caps.flashMaxTransfer, length - offset);
        // With Repeated, every frame starts at `source`, so the buffer needs only
        // min(flashMaxTransfer, length) bytes.
        const UCHAR* data = kind == FlashSource::Advancing ? source + offset : source;
        MEMORY_TRANSFER done{};
        NTSTATUS status = WriteData(device, kSpaceFlash, address, data, chunk, FALSE, &done);
        if (!NT_SUCCESS(status)) {
            FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceUsb, "qzhbulk", "flash write at {:#x} failed: {:#x}",
                       address, ULONG(status));
            *result = kClassicWriteFailed;
            return status;
        }
        *written += done.bytes;
        // A short frame ends the loop before the address moves past it.
        if (done.bytes < chunk) {
            FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceUsb, "qzhbulk", "flash write at {:#x}: {} of {} bytes",
                       address, done.bytes, chunk);
            *result = kClassicShortWrite;
            return STATUS_UNSUCCESSFUL;
        }
        // For example, 256 bytes with flashAddressUnit 2 advance the address by 128; the USHORT
        // cast wraps it at 65536.
        address = USHORT(address + done.bytes / caps.flashAddressUnit);
        offset += chunk;
    }
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
