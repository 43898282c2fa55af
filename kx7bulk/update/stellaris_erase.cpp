/*
 * Erases a second-family device's application area by writing the flash fill byte over it. The
 * public entry zeroes the result and raises the firmware-operation counter under the mode mutex.
 * It sends the unlock request if none was received, runs the erase under the stream hold, then
 * lowers the counter. erase computes the length, checks it against the packet and block sizes, and
 * fills a pool buffer. It then sends the set-address request, the bulk transfer, a pause and the
 * commit, and records the result code of the first step that fails.
 */
#include "kx7bulk/update/stellaris_erase.h"

#include <cstring>

#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/update/tx_update_results.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

void pause(ULONG ms) {
    LARGE_INTEGER delay;
    // A negative value is a relative delay in 100 ns units.
    delay.QuadPart = -10'000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

NTSTATUS erase(WDFDEVICE device, PFDO_DATA fdo, BOOLEAN includeUpperRegion, PULONG result) {
    const BASIC_DEVICE_CAPS& caps = fdo->caps;
    if (!caps.txUpdateFamily) {
        *result = tx_result::kWrongFamily;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const TX_FLASH_VIEW view = FlashViewFor(fdo, 0);
    // The end address is inclusive, hence the +1: application start 0x4000 and end 0x3FFFF give
    // 0x3C000 bytes. Signed 64-bit arithmetic makes an end below the start non-positive instead of
    // wrapping.
    LONGLONG length = LONGLONG(caps.flashEndAddress) - LONGLONG(caps.appStartAddress) + 1;
    // The region's presence flags are not asked here: asking for it erases
    // it. A 64 KB code 6 device has none, so nothing past its flash is sent.
    if (includeUpperRegion && !IsSmallFlashDevice(caps.productCode, caps.flashEndAddress))
        length += LONGLONG(view.upperPageSize) * view.upperRegionPages;
    // Example: 4 upper pages of 0x800 add 0x2000 bytes. The packet size is taken after the length
    // is final.
    const ULONG packet = view.bulkOutMaxPacket;
    // A length outside 1 to 0xFFFFFFFF cannot be held in the ULONG transfer length.
    if (length <= 0 || length > LONGLONG(0xFFFFFFFFu)) {
        *result = tx_result::kBadLength;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (packet == 0 || length % packet != 0) {
        *result = tx_result::kPayloadNotWholePackets;
        return STATUS_UNSUCCESSFUL;
    }
    // The block size must also be whole packets, although the fill goes out as one transfer.
    if (view.flashBlockSize % packet != 0) {
        *result = tx_result::kBlockNotWholePackets;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG bytes = ULONG(length);
    auto* fill = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kEraseBufferTag));
    if (fill == nullptr) {
        *result = tx_result::kNoMemory;
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(fill, caps.flashFillByte, bytes);

    NTSTATUS status = FirmwareSendVendorRequest(device, 0, kVendorFlashRunStart, USHORT(caps.appStartAddress),
                                                HighAddressWord(caps.appStartAddress, view.addressExtensionByte),
                                                kEraseSetAddressTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        *result = tx_result::kSetAddressFailed;
    } else {
        ULONG sent = 0;
        // The timeout scales with the packet count: 0x3C000 bytes in 64-byte packets is 3840
        // packets, times 250 ms.
        status = FirmwareSendBulk(device, fill, bytes, (bytes / packet) * kErasePacketTimeoutMs, 1, &sent);
        if (!NT_SUCCESS(status)) {
            *result = tx_result::kRunSendFailed;
        } else {
            // The commit follows a fixed pause after the transfer.
            pause(kCommitPauseMs);
            status = FirmwareSendVendorRequest(device, 0, kVendorFlashRunEnd, 0, 0, kVendorTimeoutMs, nullptr, 0);
            if (!NT_SUCCESS(status)) *result = tx_result::kCommitFailed;
        }
    }
    // Freed on every path after allocation, whichever step failed.
    ExFreePoolWithTag(fill, kEraseBufferTag);
    return status;
}

}  // namespace

NTSTATUS EraseUpperFlashMemorySpaceStellaris(WDFDEVICE device, BOOLEAN includeUpperRegion, PULONG result) {
    PFDO_DATA fdo = FdoGetData(device);
    *result = 0;
    // The counter goes up before the unlock and the stream hold, and is lowered only after the
    // hold's block has closed.
    RaiseFirmwareOperationsUnderModeMutex(fdo);
    if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);
    NTSTATUS status;
    {
        StreamHold hold(fdo);
        status = erase(device, fdo, includeUpperRegion, result);
    }
    LowerFirmwareOperationsUnderModeMutex(fdo);
    return status;
}

}  // namespace kx7bulk
