// Comparing the file with the device's memory image block by block, and
// finding the next run of adjacent blocks that differ.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// Whether the block at `blockAddress` (its offset in the memory image: the
// images start at flashStartAddress, which is 0 for these products) differs
// from the payload at `payloadOffset`. Only payload bytes are compared (a
// partial last block compares its part), and bytes beyond the image count
// as different, so such a block is written rather than read past the image.
// STATUS_INVALID_PARAMETER for a block beyond the image and `extraLength`,
// a zero block size, or a payload offset at or past the payload's end.
NTSTATUS IsUpdateNeededForDeviceSector(WDFDEVICE device, ULONG blockSize, const UCHAR* image, ULONG blockAddress,
                                       ULONG imageSize, const UCHAR* payload, ULONG payloadOffset,
                                       ULONG payloadLength, ULONG extraLength, BOOLEAN* differs);

// The image and payload of one scan, and where the device's writable area
// ends for it.
struct BLOCK_SCAN_INPUT {
    const UCHAR* image;
    ULONG imageSize;
    ULONG imageBase;  // the device address of image byte 0 (flashStartAddress)
    const UCHAR* payload;
    ULONG payloadLength;
    ULONG blockSize;
    // Blocks whose address is above this are not compared (they count as
    // equal): flashEndAddress + the extra allowance.
    ULONG lastComparedAddress;
    ULONG extraLength;
};

struct BLOCK_RUN {
    ULONG startAddress;
    ULONG startOffset;  // in the payload
    ULONG length;       // 0: the blocks examined were all equal
};

// Examines blocks from `*address` / `*payloadOffset` on and advances both
// past them: differing blocks add to the run, the scan stops after the
// first equal block or at the payload's end. A failed comparison returns
// its status.
NTSTATUS ScanNextRun(WDFDEVICE device, const BLOCK_SCAN_INPUT& input, ULONG* address, ULONG* payloadOffset,
                     BLOCK_RUN* run);

}  // namespace kx7bulk
