/*
 * Writes one flash block, or a run of whole blocks, to a second-family device. WriteBulkSector
 * takes the flash-operation hold and selects the processor. writeSector then checks the block
 * against that processor's flash view and opens the run with the set-address request. It sends the
 * block's bulk OUT packets, waits for their echoes on the capture event unless the view says
 * noWriteEcho, and closes the run with the commit. WriteBulkSectionData checks the whole range,
 * then feeds one pooled record per block through WriteBulkSector.
 */
#include "kx7bulk/update/sector_write.h"

#include <cstring>

#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "kx7bulk/update/write_echo_check.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

namespace {

// Interrupt time counts 100 ns units, so dividing by 10,000 gives milliseconds; 25,000,000 becomes
// 2500 ms.
ULONGLONG nowMs() { return KeQueryInterruptTime() / 10'000; }

// The range rules both writes share; `length` bytes from `address`.
NTSTATUS checkRange(const TX_FLASH_VIEW& view, ULONG address, ULONG length) {
    // The address must be at or above both the flash start and the application start, so nothing
    // below the application area is written.
    if (address < view.flashStartAddress || address < view.appStartAddress) return STATUS_INVALID_PARAMETER;
    // Nothing past the flash's end and its upper region.
    if (ULONGLONG(address) + length > ULONGLONG(view.flashEndAddress) + 1 + view.upperRegionSize) {
        // The sum is taken in 64 bits so it cannot wrap. With flashEnd 0x3FFFF and an upper region
        // of 0x800 the limit is 0x40800, so 0x1000 bytes at 0x40000 (ending at 0x41000) are
        // refused.
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A size of 0 would divide by zero in the alignment checks, and anything above 4096 would not fit
// in the record's data array.
bool usableBlockSize(const TX_FLASH_VIEW& view) {
    return view.flashBlockSize != 0 && view.flashBlockSize <= kSectorDataBytes;
}

// Waits in 50 ms slices on the capture event, counting echoes, until
// `wanted` have come or 1000 ms have passed since `since`.
void awaitEchoes(WDFDEVICE device, PFDO_DATA fdo, ULONG processor, ULONG imageType, ULONG wanted, ULONGLONG since,
                 ULONG* echoes) {
    LARGE_INTEGER slice;
    // A negative value is a relative wait in 100 ns units; 50 ms gives -500,000.
    slice.QuadPart = -10'000LL * kEchoWaitSliceMs;
    for (;;) {
        // No payload is passed, so only the echo count this call updates is used here; its return
        // value is ignored.
        RunningPartialCheck(device, processor, imageType, nullptr, 0, echoes);
        // The deadline counts from `since`, not from the start of this wait. With since at 1000 ms
        // the loop gives up once the clock reads 2000 ms, however many echoes are still missing.
        if (*echoes >= wanted || nowMs() - since >= kEchoDeadlineMs) return;
        // Whether the event is signalled or the slice runs out, the loop counts the echoes again
        // before deciding.
        KeWaitForSingleObject(&fdo->captureEvent, Executive, KernelMode, FALSE, &slice);
    }
}

NTSTATUS writeSector(WDFDEVICE device, PFDO_DATA fdo, ULONG processor, ULONG imageType,
                     const SECTOR_WRITE_RECORD* record, PULONG bytesWritten) {
    const TX_FLASH_VIEW view = FlashViewFor(fdo, processor);
    // The device's own bulk OUT packet size wins over the capability record's when it is non-zero.
    const ULONG packet = view.bulkOutMaxPacket;
    // The block size is checked before anything divides by it.
    if (!usableBlockSize(view) || packet == 0) return STATUS_INVALID_DEVICE_STATE;
    // The block must be exactly one flash block on a block boundary. With a block of 0x800, the
    // address 0x10400 leaves 0x400 and is refused.
    if (record->length != view.flashBlockSize || record->address % view.flashBlockSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Example: a block of 0x800 with 64-byte packets is 32 packets. A packet size that does not
    // divide the block is refused here.
    if (record->length % packet != 0) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = checkRange(view, record->address, record->length);
    if (!NT_SUCCESS(status)) return status;

    // Either flag means the device takes address bits 16 to 31 in wIndex; wValue always carries
    // the low 16 bits.
    const BOOLEAN wide = view.streamLength32 || view.addressExtensionByte;
    status = FirmwareSendVendorRequest(device, 0, kVendorFlashRunStart, USHORT(record->address),
                                       HighAddressWord(record->address, wide), kSectorRequestTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;

    const bool echoes = !view.noWriteEcho;
    // The capture starts before any packet is sent.
    if (echoes) StartCapture(fdo, view.captureId4, 0);
    const ULONG packets = record->length / packet;
    ULONG echoCount = 0;
    NTSTATUS sendStatus = STATUS_SUCCESS;
    // Set before the send so that the final echo wait at the end has a start time in both send
    // modes.
    ULONGLONG lastSend = nowMs();
    // A zero setting sends packet by packet, waiting for each echo; any other value sends the
    // whole block in one transfer.
    if (fdo->parameters.sendAllPackets == 0) {
        for (ULONG i = 0; i < packets; ++i) {
            ULONG sent = 0;
            lastSend = nowMs();
            sendStatus = FirmwareSendBulk(device, record->data + i * packet, packet, view.packetTimeoutMs, 1, &sent);
            // Only what the device took counts as written.
            if (!NT_SUCCESS(sendStatus)) break;
            *bytesWritten += sent;
            // The rest would land at the wrong addresses.
            if (sent < packet) break;
            // The loop waits for this packet's echo (one more than counted) before sending the
            // next, so the packets and their echoes stay in step.
            if (echoes) awaitEchoes(device, fdo, processor, imageType, echoCount + 1, lastSend, &echoCount);
        }
    } else {
        ULONG sent = 0;
        // The timeout scales with the packet count: 32 packets at 35 ms give 1120 ms. bytesWritten
        // is only set when the transfer succeeds.
        sendStatus = FirmwareSendBulk(device, record->data, record->length, packets * view.packetTimeoutMs, 1, &sent);
        if (NT_SUCCESS(sendStatus)) *bytesWritten = sent;
    }
    if (echoes) {
        // In whole-block mode lastSend is still the time before the transfer, so the 1000 ms
        // counts from then. After a failed send no echoes are awaited.
        if (NT_SUCCESS(sendStatus)) awaitEchoes(device, fdo, processor, imageType, packets, lastSend, &echoCount);
        StopCapture(fdo);
        // Capture is stopped and queued echoes flushed before the run is closed.
        FlushPartialCheckQueue(device);
    }

    // The run is closed whatever happened to its packets.
    status = FirmwareSendVendorRequest(device, 0, kVendorFlashRunEnd, 0, 0, kSectorRequestTimeoutMs, nullptr, 0);
    // A failed send outranks the commit's own status.
    if (!NT_SUCCESS(sendStatus)) status = sendStatus;
    // The device took less than the block: not a written block.
    if (NT_SUCCESS(status) && *bytesWritten < record->length) status = STATUS_UNSUCCESSFUL;
    // Missing echoes fail the block. With FailSectorNoInput the byte count drops to the echoed
    // packets: 20 echoes of 64-byte packets after 2048 bytes sent leave 1280.
    if (echoes && echoCount < packets) {
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        if (fdo->parameters.failSectorNoInput != 0 && echoCount * packet < *bytesWritten) {
            *bytesWritten = echoCount * packet;
        }
    }
    return status;
}

}  // namespace

// bytesWritten is zeroed before any refusal. The hold is taken before the scope, so on return the
// processor is released before the stream mutex and the counter.
NTSTATUS WriteBulkSector(WDFDEVICE device, ULONG processor, ULONG imageType, const SECTOR_WRITE_RECORD* record,
                         PULONG bytesWritten) {
    PFDO_DATA fdo = FdoGetData(device);
    *bytesWritten = 0;
    FlashOperationHold hold(fdo);
    ProcessorScope scope(device, processor);
    // A refused or failed selection returns before anything is sent; the hold's destructor still
    // lowers the counter.
    if (!NT_SUCCESS(scope.status())) return scope.status();
    return writeSector(device, fdo, processor, imageType, record, bytesWritten);
}

NTSTATUS WriteBulkSectionData(WDFDEVICE device, ULONG processor, ULONG startAddress, const UCHAR* data,
                              ULONG length, PULONG bytesWritten) {
    PFDO_DATA fdo = FdoGetData(device);
    *bytesWritten = 0;
    FlashOperationHold hold(fdo);
    ProcessorScope scope(device, processor);
    if (!NT_SUCCESS(scope.status())) return scope.status();
    const TX_FLASH_VIEW view = FlashViewFor(fdo, processor);
    if (!usableBlockSize(view)) return STATUS_INVALID_DEVICE_STATE;
    // Example: with a block of 0x800, the start 0x10800 and a length of 0x1800 pass, and the
    // length is written as three blocks.
    if (length % view.flashBlockSize != 0 || (startAddress & (view.flashBlockSize - 1)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = checkRange(view, startAddress, length);
    // The range is checked before a zero length returns success with nothing written.
    if (!NT_SUCCESS(status) || length == 0) return status;

    // One record, sized up to its processor field, is reused for every block.
    auto* record = static_cast<SECTOR_WRITE_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kSectorWriteRecordBytes, kSectorRecordTag));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG address = startAddress;
    for (ULONG done = 0; done < length; done += view.flashBlockSize) {
        // Cleared each time so the bytes past flashBlockSize in the data array are zero.
        std::memset(record, 0, kSectorWriteRecordBytes);
        record->address = address;
        record->length = view.flashBlockSize;
        std::memcpy(record->data, data + done, view.flashBlockSize);
        ULONG written = 0;
        // Each block goes through WriteBulkSector, which takes the hold and the processor scope
        // again inside the ones taken here. Each block is written as an application image.
        status = WriteBulkSector(device, processor, kImageApplication, record, &written);
        if (!NT_SUCCESS(status)) break;
        // A block the device took short stops the run; only whole blocks are added to
        // bytesWritten.
        if (written != view.flashBlockSize) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        *bytesWritten += view.flashBlockSize;
        address += view.flashBlockSize;
    }
    // Freed on every path once allocated, including a failure part way through.
    ExFreePoolWithTag(record, kSectorRecordTag);
    return status;
}

}  // namespace kx7bulk
