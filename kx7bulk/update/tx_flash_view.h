// What the second family's flash operations read of the product for one
// processor: the top-level capability fields, or with extra processors that
// processor's entry; and the holds those operations take on the device.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Milliseconds per bulk OUT packet when the record gives none.
inline constexpr ULONG kDefaultPacketTimeoutMs = 35;

// Image types of a firmware file.
enum TX_IMAGE_TYPE : ULONG {
    kImageBootloaderOnly = 1,  // flashStartAddress up to appStartAddress
    kImageFull = 2,            // from flashStartAddress
    kImageApplication = 3,     // from appStartAddress
};

struct TX_FLASH_VIEW {
    ULONG flashStartAddress;
    ULONG appStartAddress;
    ULONG flashEndAddress;  // inclusive
    ULONG upperRegionSize;  // 0 unless present and not excluded
    ULONG upperRegionPages;
    ULONG upperPageSize;
    ULONG flashBlockSize;
    ULONG echoPayloadLength;
    ULONG echoAddressOffset;
    BOOLEAN addressExtensionByte;
    BOOLEAN streamLength32;
    BOOLEAN noWriteEcho;
    ULONG packetTimeoutMs;  // never 0
    ULONG bootloaderVersion;
    UCHAR captureId4;
    ULONG bulkOutMaxPacket;
};

// The view of `processor`: with extra processors its entry, otherwise the
// top-level fields. The caller has checked the index.
TX_FLASH_VIEW FlashViewFor(PFDO_DATA fdo, ULONG processor);

// A code 6 device whose memory stream ends at 64 KB keeps this flash end
// for its lifetime (the memory-image read changes its record).
inline constexpr ULONG kSmallFlashProductCode = 6;
inline constexpr ULONG kSmallFlashEnd = 0xFFFF;

// A code 6 device found to have 64 KB: it has no upper region above its
// flash, whatever its record says.
inline constexpr bool IsSmallFlashDevice(ULONG productCode, ULONG flashEnd) {
    return productCode == kSmallFlashProductCode && flashEnd == kSmallFlashEnd;
}

// The bytes of the upper region above a flash that ends at `flashEnd`:
// pages x page size when the region is present and not excluded, else 0.
// A code 6 device found to have 64 KB (flashEnd 0xFFFF) has none, whatever
// its record says, so the memory image, the writable range and the echo
// window all end at 64 KB.
ULONG UpperRegionBytes(ULONG productCode, ULONG flashEnd, ULONG present, ULONG excluded, ULONG pages,
                       ULONG pageSize);

// wIndex of a set-address request: address bits 16 to 31 when the device
// takes wide addresses there.
USHORT HighAddressWord(ULONG address, BOOLEAN wide);

// The firmware-operation counter raised under the mode mutex (so a bulk-mode
// change cannot slip in between its check and the raise) and the stream
// mutex held, for the life of the object. The stream mutex keeps flash
// writes, erases, memory reads and updates of one device one at a time.
class FlashOperationHold {
public:
    explicit FlashOperationHold(PFDO_DATA fdo);
    ~FlashOperationHold();
    FlashOperationHold(const FlashOperationHold&) = delete;
    FlashOperationHold& operator=(const FlashOperationHold&) = delete;

private:
    PFDO_DATA fdo_;
};

// The firmware-operation counter raised and lowered under the mode mutex,
// which a bulk-mode change holds while it checks the counter.
void RaiseFirmwareOperationsUnderModeMutex(PFDO_DATA fdo);
void LowerFirmwareOperationsUnderModeMutex(PFDO_DATA fdo);
// The same raise for an operation that needs bulk mode 0: under the mode
// mutex, a product with bulk modes gives its last known mode in `mode`, and
// the counter is raised only when that succeeded and the mode is 0. The
// status of the mode's read; the caller lowers the counter only when it was
// raised (success and mode 0).
NTSTATUS RaiseFirmwareOperationsInBulkModeZero(WDFDEVICE device, PULONG mode);

// One processor selected for the life of the object when the device has
// extra processors (nothing otherwise). status() says whether it may go on:
// an index above extraMcuCount is STATUS_INVALID_PARAMETER, a failed
// selection its status. The release restores the processor selected before.
class ProcessorScope {
public:
    ProcessorScope(WDFDEVICE device, ULONG processor);
    ~ProcessorScope();
    ProcessorScope(const ProcessorScope&) = delete;
    ProcessorScope& operator=(const ProcessorScope&) = delete;

    NTSTATUS status() const { return status_; }
    bool selected() const { return selected_; }
    bool outOfRange() const { return outOfRange_; }
    // The processor selected before this one (kNoProcessor when none was reported).
    UCHAR previous() const { return previous_; }

private:
    WDFDEVICE device_;
    UCHAR processor_;
    NTSTATUS status_ = STATUS_SUCCESS;
    bool selected_ = false;
    bool outOfRange_ = false;
    UCHAR previous_;
};

}  // namespace kx7bulk
