/*
 * Erases the classic application area by writing the fill byte from the capability record over it,
 * from appStartAddress to the end of flash. EraseUpperFlashMemorySpace refuses devices without
 * firmware updates and hands second-family devices to their own erase. For all other devices it
 * runs classicErase between raising and lowering the firmware-operations count under the mode
 * mutex. classicErase allocates a fill buffer of one largest block, enters the bootloader if
 * needed, lets the shared write loop send the frames, leaves the bootloader and frees the buffer.
 */
#include "kx7bulk/update/classic_erase.h"

#include <cstring>

#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/update/classic_flash_writer.h"
#include "kx7bulk/update/classic_update.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/update/stellaris_erase.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"

namespace kx7bulk {

namespace {

ULONG classicErase(WDFDEVICE device, NTSTATUS* status) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    *status = STATUS_SUCCESS;
    // This is checked before allocating, so a zero size never reaches the pool or the write loop;
    // status stays success because nothing was sent.
    if (caps.flashAddressUnit == 0 || caps.flashMaxTransfer == 0) return kClassicNoTransferSize;
    auto* fill =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, caps.flashMaxTransfer, kClassicEraseBufferTag));
    if (fill == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return kClassicNoMemory;
    }
    // One block of fill is enough because the loop gets FlashSource::Repeated and resends this
    // buffer for every frame.
    std::memset(fill, caps.flashFillByte, caps.flashMaxTransfer);
    const ULONG64 total = ClassicApplicationAreaBytes(caps);
    ULONG result = kClassicUpdateSucceeded;
    // When bootloaderAtStart is set, status stays STATUS_SUCCESS and the write goes ahead without
    // an enter.
    if (!caps.bootloaderAtStart) *status = EnterBootloader(device);
    if (!NT_SUCCESS(*status)) {
        // Not entered: not left either.
        result = kClassicEnterFailed;
    } else {
        ULONG written = 0;
        *status = WriteClassicFlashArea(device, fill, ULONG(total), FlashSource::Repeated, &result, &written);
        // The bootloader is left whatever the write's outcome; result and status keep the loop's
        // verdict.
        ExitBootloader(device);
    }
    ExFreePoolWithTag(fill, kClassicEraseBufferTag);
    return result;
}

}  // namespace

NTSTATUS EraseUpperFlashMemorySpace(WDFDEVICE device, BOOLEAN includeUpperRegion, PULONG result) {
    km::verifier::requirePassive("EraseUpperFlashMemorySpace");
    PFDO_DATA fdo = FdoGetData(device);
    *result = kClassicUpdateSucceeded;
    if (!fdo->caps.firmwareUpdateSupported) {
        *result = kResultUpdateNotSupported;
        return STATUS_SUCCESS;
    }
    // Second-family devices leave here before the counter is raised.
    if (fdo->caps.txUpdateFamily) return EraseUpperFlashMemorySpaceStellaris(device, includeUpperRegion, result);
    RaiseFirmwareOperationsUnderModeMutex(fdo);
    NTSTATUS status = STATUS_SUCCESS;
    *result = classicErase(device, &status);
    LowerFirmwareOperationsUnderModeMutex(fdo);
    return status;
}

}  // namespace kx7bulk
