/*
 * Compares payload blocks with a memory image and groups adjacent differing blocks into runs.
 * ScanNextRun calls IsUpdateNeededForDeviceSector for each block and advances the caller's address
 * and offset cursors, so repeated calls walk the whole payload one run at a time.
 */
#include "kx7bulk/update/block_scan.h"

#include <algorithm>
#include <cstring>

namespace kx7bulk {

NTSTATUS IsUpdateNeededForDeviceSector(WDFDEVICE, ULONG blockSize, const UCHAR* image, ULONG blockAddress,
                                       ULONG imageSize, const UCHAR* payload, ULONG payloadOffset,
                                       ULONG payloadLength, ULONG extraLength, BOOLEAN* differs) {
    *differs = FALSE;
    // Widened to 64 bits so the end of the block cannot wrap: 0xFFFFF000 + 0x2000 would overflow a
    // ULONG.
    if (blockSize == 0 || ULONGLONG(blockAddress) + blockSize > ULONGLONG(imageSize) + extraLength ||
        payloadOffset >= payloadLength) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG compared = std::min(blockSize, payloadLength - payloadOffset);
    // Example: image size 0x1000, block address 0xF00, 0x200 bytes compared gives inImage 0x100,
    // and the shortfall marks the block as different.
    const ULONG inImage = blockAddress >= imageSize ? 0 : std::min(compared, imageSize - blockAddress);
    if (inImage < compared || std::memcmp(image + blockAddress, payload + payloadOffset, inImage) != 0) {
        *differs = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ScanNextRun(WDFDEVICE device, const BLOCK_SCAN_INPUT& input, ULONG* address, ULONG* payloadOffset,
                     BLOCK_RUN* run) {
    *run = {*address, *payloadOffset, 0};
    while (*payloadOffset < input.payloadLength) {
        BOOLEAN differs = FALSE;
        // Blocks past lastComparedAddress keep differs FALSE, so the scan stops there.
        if (*address <= input.lastComparedAddress) {
            const NTSTATUS status = IsUpdateNeededForDeviceSector(
                device, input.blockSize, input.image, *address - input.imageBase, input.imageSize, input.payload,
                *payloadOffset, input.payloadLength, input.extraLength, &differs);
            if (!NT_SUCCESS(status)) return status;
        }
        *address += input.blockSize;
        *payloadOffset += input.blockSize;
        // The equal block is passed over but not added to the run: with blocks of 0x100 that
        // differ, differ, then match, the run is 0x200 long and both cursors move 0x300.
        if (!differs) break;
        run->length += input.blockSize;
    }
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
