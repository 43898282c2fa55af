/*
 * Builds the flash view that the second family's write, erase and update code read for one
 * processor. FlashViewFor takes per-processor entries when the device has extra processors and
 * top-level fields otherwise, and fills defaults. The counter helpers raise and lower the
 * firmware-operation counter under the mode mutex. FlashOperationHold adds the stream mutex on top
 * of that. ProcessorScope selects a processor for its lifetime and releases it afterwards.
 */
#include "kx7bulk/update/tx_flash_view.h"

#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/commands/processor_selection.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"

namespace kx7bulk {

ULONG UpperRegionBytes(ULONG productCode, ULONG flashEnd, ULONG present, ULONG excluded, ULONG pages,
                       ULONG pageSize) {
    // The 64 KB code 6 device is checked first, so its record's presence flags never matter.
    if (IsSmallFlashDevice(productCode, flashEnd)) return 0;
    if (present == 0 || excluded != 0) return 0;
    const ULONG64 bytes = ULONG64(pages) * pageSize;
    // Computed in 64 bits and clamped: 0x10000 pages of 0x10000 bytes is 2^32, which becomes
    // 0xFFFFFFFF.
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(bytes);
}

TX_FLASH_VIEW FlashViewFor(PFDO_DATA fdo, ULONG processor) {
    const BASIC_DEVICE_CAPS& caps = fdo->caps;
    TX_FLASH_VIEW view{};
    view.bulkOutMaxPacket = fdo->bulkOutMaxPacket != 0 ? fdo->bulkOutMaxPacket : caps.bulkOutMaxPacket;
    const EXTENDED_DEVICE_CAPS* ext = caps.extendedCaps;
    // Without the extended record only the addresses, version, packet size and default timeout are
    // set. The block size stays 0, which the block write and the update refuse.
    if (ext == nullptr) {
        view.flashStartAddress = caps.flashStartAddress;
        view.appStartAddress = caps.appStartAddress;
        view.flashEndAddress = caps.flashEndAddress;
        view.bootloaderVersion = caps.bootloaderVersion;
        view.packetTimeoutMs = kDefaultPacketTimeoutMs;
        return view;
    }
    view.captureId4 = UCHAR(ext->captureId4);
    // An index past the table falls back to the top-level fields, as on a device without extra
    // processors.
    if (caps.extraMcuCount != 0 && processor < kMcuCapsEntries) {
        const MCU_CAPS_ENTRY& entry = ext->mcu[processor];
        view.flashStartAddress = entry.flashStartAddress;
        view.appStartAddress = entry.appStartAddress;
        view.flashEndAddress = entry.flashEndAddress;
        view.upperRegionPages = entry.upperRegionPages;
        view.upperPageSize = entry.upperPageSize;
        view.upperRegionSize = UpperRegionBytes(caps.productCode, entry.flashEndAddress, entry.upperRegionPresent,
                                                entry.upperRegionExcluded, entry.upperRegionPages, entry.upperPageSize);
        view.flashBlockSize = entry.flashBlockSize;
        view.echoPayloadLength = entry.echoPayloadLength;
        view.echoAddressOffset = entry.echoAddressOffset;
        view.addressExtensionByte = entry.addressExtensionByte;
        view.streamLength32 = entry.streamLength32;
        view.noWriteEcho = entry.noWriteEcho;
        view.packetTimeoutMs = entry.packetTimeout;
        view.bootloaderVersion = entry.bootloaderVersion;
    } else {
        view.flashStartAddress = caps.flashStartAddress;
        view.appStartAddress = caps.appStartAddress;
        view.flashEndAddress = caps.flashEndAddress;
        view.upperRegionPages = ext->upperRegionPages;
        view.upperPageSize = ext->upperPageSize;
        view.upperRegionSize = UpperRegionBytes(caps.productCode, caps.flashEndAddress, ext->upperRegionPresent,
                                                ext->upperRegionExcluded, ext->upperRegionPages, ext->upperPageSize);
        view.flashBlockSize = ext->flashBlockSize;
        view.echoPayloadLength = ext->echoPayloadLength;
        view.echoAddressOffset = ext->echoAddressOffset;
        view.addressExtensionByte = ext->addressExtensionByte;
        view.streamLength32 = ext->streamLength32;
        view.noWriteEcho = ext->noWriteEcho;
        view.packetTimeoutMs = ext->packetTimeout;
        view.bootloaderVersion = caps.bootloaderVersion;
    }
    // Replaces a zero timeout so every packet-count times timeout product is non-zero.
    if (view.packetTimeoutMs == 0) view.packetTimeoutMs = kDefaultPacketTimeoutMs;
    return view;
}

// Example: 0x00123400 gives 0x0012 when wide, else 0.
USHORT HighAddressWord(ULONG address, BOOLEAN wide) { return wide ? USHORT(address >> 16) : 0; }

void RaiseFirmwareOperationsUnderModeMutex(PFDO_DATA fdo) {
    KeWaitForSingleObject(&fdo->modeMutex, Executive, KernelMode, FALSE, nullptr);
    RaiseFirmwareOperations(fdo);
    KeReleaseMutex(&fdo->modeMutex, FALSE);
}

// mode is preset to 0, so a product without bulk modes counts as mode 0.
NTSTATUS RaiseFirmwareOperationsInBulkModeZero(WDFDEVICE device, PULONG mode) {
    PFDO_DATA fdo = FdoGetData(device);
    *mode = 0;
    KeWaitForSingleObject(&fdo->modeMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (fdo->caps.bulkModeSupported) status = GetBulkMode(device, FALSE, mode);
    // The raise happens inside the same mutex hold as the mode read, and only for a successful
    // read that returned mode 0.
    if (NT_SUCCESS(status) && *mode == 0) RaiseFirmwareOperations(fdo);
    KeReleaseMutex(&fdo->modeMutex, FALSE);
    return status;
}

void LowerFirmwareOperationsUnderModeMutex(PFDO_DATA fdo) {
    KeWaitForSingleObject(&fdo->modeMutex, Executive, KernelMode, FALSE, nullptr);
    LowerFirmwareOperations(fdo);
    KeReleaseMutex(&fdo->modeMutex, FALSE);
}

// The counter is raised before the stream mutex is taken; the destructor undoes them in reverse
// order.
FlashOperationHold::FlashOperationHold(PFDO_DATA fdo) : fdo_(fdo) {
    RaiseFirmwareOperationsUnderModeMutex(fdo_);
    KeWaitForSingleObject(&fdo_->streamMutex, Executive, KernelMode, FALSE, nullptr);
}

FlashOperationHold::~FlashOperationHold() {
    KeReleaseMutex(&fdo_->streamMutex, FALSE);
    LowerFirmwareOperationsUnderModeMutex(fdo_);
}

// previous_ starts as kNoProcessor and stays so when no selection is made.
ProcessorScope::ProcessorScope(WDFDEVICE device, ULONG processor)
    : device_(device), processor_(UCHAR(processor)), previous_(kNoProcessor) {
    PFDO_DATA fdo = FdoGetData(device);
    // Without extra processors the scope does nothing and reports success.
    if (fdo->caps.extraMcuCount == 0) return;
    // Indices 0 up to extraMcuCount inclusive pass; only a larger one is refused.
    if (processor > fdo->caps.extraMcuCount) {
        outOfRange_ = true;
        status_ = STATUS_INVALID_PARAMETER;
        return;
    }
    status_ = SetCurrentMCUAndAddRef(device, processor_, &previous_);
    // Only a successful selection is marked for release.
    selected_ = NT_SUCCESS(status_);
}

ProcessorScope::~ProcessorScope() {
    if (!selected_) return;
    BOOLEAN switchedBack = FALSE;
    UCHAR current = kNoProcessor;
    // The processor released is this scope's own; the switchedBack and current outputs are not
    // used.
    ReleaseCurrentMCU(device_, processor_, TRUE, &switchedBack, &current);
}

}  // namespace kx7bulk
