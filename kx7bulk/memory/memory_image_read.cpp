/*
 * Reads a device's flash image through streamed packets. The entry point checks the device, calls
 * RaiseFirmwareOperationsInBulkModeZero and takes the stream mutex. An ImageRead then runs and is
 * finished whatever the outcome. run picks the layout, checks that packets fit the capture
 * buffers, sizes and fills the image, starts capture, triggers the stream and waits while packets
 * come. Each packet is copied to the slice its address names, and its address goes into a table
 * and a sum that are checked at the end. finish undoes each step that was taken.
 */
#include "kx7bulk/memory/memory_image_read.h"

#include <cstring>

#include "kx7bulk/memory/address_dump_file.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/commands/processor_selection.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

// What the read takes from the capability record: the top-level fields, or
// on a device with extra processors the selected processor's entry.
struct ImageLayout {
    ULONG flashStartAddress;
    ULONG appStartAddress;
    ULONG flashEndAddress;
    // These bytes are added after flashEndAddress to the image's size.
    ULONG upperRegionBytes;
    // Without 32-bit lengths, a third address byte follows the payload.
    BOOLEAN addressExtensionByte;
    // Selects an 8-byte header with a 32-bit address in bytes 1 to 4, instead of a 3-byte header.
    BOOLEAN streamLength32;
    // The payload bytes of each packet, which is also the size of each image slice.
    ULONG echoPayloadLength;
};

// A selected processor's entry gives every field. Otherwise the basic caps give the addresses and
// the extended caps give the stream format.
ImageLayout layoutFrom(const BASIC_DEVICE_CAPS& caps, const EXTENDED_DEVICE_CAPS& ext, const MCU_CAPS_ENTRY* mcu) {
    ImageLayout l{};
    if (mcu != nullptr) {
        l.flashStartAddress = mcu->flashStartAddress;
        l.appStartAddress = mcu->appStartAddress;
        l.flashEndAddress = mcu->flashEndAddress;
        l.upperRegionBytes = UpperRegionBytes(caps.productCode, mcu->flashEndAddress, mcu->upperRegionPresent,
                                               mcu->upperRegionExcluded, mcu->upperRegionPages, mcu->upperPageSize);
        l.addressExtensionByte = mcu->addressExtensionByte != 0;
        l.streamLength32 = mcu->streamLength32 != 0;
        l.echoPayloadLength = mcu->echoPayloadLength;
        return l;
    }
    l.flashStartAddress = caps.flashStartAddress;
    l.appStartAddress = caps.appStartAddress;
    l.flashEndAddress = caps.flashEndAddress;
    l.upperRegionBytes = UpperRegionBytes(caps.productCode, caps.flashEndAddress, ext.upperRegionPresent,
                                           ext.upperRegionExcluded, ext.upperRegionPages, ext.upperPageSize);
    l.addressExtensionByte = ext.addressExtensionByte != 0;
    l.streamLength32 = ext.streamLength32 != 0;
    l.echoPayloadLength = ext.echoPayloadLength;
    return l;
}

// Byte 0 of a packet is its capture id and bytes 1-2 hold the low address, so the payload starts
// at 3, or at 8 with the longer header.
ULONG payloadOffset(const ImageLayout& l) { return l.streamLength32 ? 8 : 3; }
// This is the room for the address byte after the payload.
ULONG extensionBytes(const ImageLayout& l) { return !l.streamLength32 && l.addressExtensionByte ? 1 : 0; }

// The image's extent: `size` bytes from `start`, in `packets` packets.
NTSTATUS imageExtent(const ImageLayout& l, BOOLEAN applicationOnly, PULONG start, PULONG size) {
    *start = applicationOnly ? l.appStartAddress : l.flashStartAddress;
    // An end below the start would make the subtraction wrap. The modulo below relies on
    // checkPreconditions having refused a zero payload. Example: start 0x1000, end 0x1FFF, no
    // upper region and a 64-byte payload give 4096 bytes in 64 packets.
    if (l.flashEndAddress < *start) return STATUS_INVALID_DEVICE_STATE;
    const ULONG64 bytes = ULONG64(l.flashEndAddress) - *start + 1 + l.upperRegionBytes;
    if (bytes == 0 || bytes > 0xFFFFFFFFull || bytes % l.echoPayloadLength != 0) return STATUS_INVALID_DEVICE_STATE;
    *size = ULONG(bytes);
    return STATUS_SUCCESS;
}

// This is the sum of start + i*payload for i from 0 to n-1. For example, start 0x1000 with 4
// packets of 64 bytes gives 4*4096 + 64*6 = 16768, the same as 4096+4160+4224+4288.
ULONG64 expectedAddressSum(ULONG start, ULONG packets, ULONG payload) {
    const ULONG64 n = packets;
    return n * start + ULONG64(payload) * (n * (n - 1) / 2);
}

// One streamed read from trigger to cleanup; what it took is released in
// finish(), whatever happened.
class ImageRead {
public:
    ImageRead(WDFDEVICE device, BOOLEAN applicationOnly, BOOLEAN tolerateMissing)
        : device_(device), fdo_(FdoGetData(device)), applicationOnly_(applicationOnly),
          tolerateMissing_(tolerateMissing) {}

    // Steps from the processor selection to the checks of what arrived.
    NTSTATUS run(ULONG processor, bool wantImage, PULONG imageSize);
    // Releases everything; the image goes to the caller on success.
    void finish(NTSTATUS status, PUCHAR* image, PULONG imageSize);

    ULONG bytesReceived() const { return bytesReceived_; }
    BOOLEAN answeredWithId5() const { return answeredWithId5_; }

private:
    NTSTATUS select(ULONG processor, const MCU_CAPS_ENTRY** entry);
    NTSTATUS checkPreconditions(const EXTENDED_DEVICE_CAPS& ext) const;
    NTSTATUS allocate();
    NTSTATUS trigger();
    bool waitForPackets();
    NTSTATUS adaptToSmallFlash();
    NTSTATUS takePackets();
    NTSTATUS takeLatePackets();
    bool complete() const;
    NTSTATUS placePacket(const CAPTURE_NODE& node, bool first);
    NTSTATUS checkAddresses() const;

    WDFDEVICE device_;
    PFDO_DATA fdo_;
    const BOOLEAN applicationOnly_;
    const BOOLEAN tolerateMissing_;

    ImageLayout layout_{};
    // These are compared with byte 0 of each packet, and both are checked to be nonzero and to fit
    // in a byte.
    UCHAR captureId3_ = 0;
    UCHAR captureId5_ = 0;
    ULONG start_ = 0;
    ULONG size_ = 0;
    // The number of slices of echoPayloadLength bytes; the table has one entry for each slice.
    ULONG packets_ = 0;
    // A doubled, missing or misplaced packet makes the received sum differ from this one.
    ULONG64 expectedSum_ = 0;
    ULONG64 receivedSum_ = 0;
    ULONG bytesReceived_ = 0;
    BOOLEAN answeredWithId5_ = FALSE;
    // Counts every buffer taken, also one that failed; only its being 0 is used, to spot the first
    // packet.
    ULONG packetsTaken_ = 0;

    // selected_ and captureOn_ record what finish must undo.
    bool selected_ = false;
    UCHAR processor_ = 0;
    bool captureOn_ = false;
    PUCHAR image_ = nullptr;
    PULONG table_ = nullptr;
    AddressDumpFile dump_;
};

// With no extra processors nothing is selected and the entry stays null, so layoutFrom uses the
// top-level fields. Otherwise processor may run from 0 up to the extra count, and selected_ tells
// finish to release the selection.
NTSTATUS ImageRead::select(ULONG processor, const MCU_CAPS_ENTRY** entry) {
    *entry = nullptr;
    const ULONG extra = fdo_->caps.extraMcuCount;
    if (extra == 0) return STATUS_SUCCESS;
    // The record holds ten entries, whatever the count says.
    if (processor > extra || processor >= kMcuCapsEntries) return STATUS_INVALID_PARAMETER;
    UCHAR previous = kNoProcessor;
    const NTSTATUS status = SetCurrentMCUAndAddRef(device_, UCHAR(processor), &previous);
    if (!NT_SUCCESS(status)) return status;
    selected_ = true;
    processor_ = UCHAR(processor);
    *entry = &fdo_->caps.extendedCaps->mcu[processor];
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::checkPreconditions(const EXTENDED_DEVICE_CAPS& ext) const {
    const ULONG payload = layout_.echoPayloadLength;
    // The ids must be nonzero and fit in a byte, since placePacket compares them with a single
    // byte.
    if (ext.captureEnabled == 0 || payload == 0 || payload > kMaxStreamedPayload ||
        fdo_->caps.answerLength > kMaxStreamedPayload || ext.captureId3 == 0 || ext.captureId5 == 0 ||
        ext.captureId3 > 0xFF || ext.captureId5 > 0xFF) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // An address byte after the payload needs the payload to be at least three bytes below the
    // maximum.
    if (layout_.addressExtensionByte && payload > kMaxStreamedPayload - 3) return STATUS_INVALID_DEVICE_STATE;
    // A packet must fit the capture buffer it arrives in, header, payload
    // and address byte, or the copy would read past it.
    if (InterlockedCompareExchange(&fdo_->captureNodePoolReady, 1, 1) != 1 ||
        payloadOffset(layout_) + payload + extensionBytes(layout_) > fdo_->bulkBufferSize) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::allocate() {
    // The cap bounds packets_ * sizeof(ULONG) below. The image starts as the fill byte, so a slice
    // that no packet fills reads as that byte, and the zeroed table marks slots that no packet
    // reached. After a failure here, finish frees what was allocated.
    if (packets_ > kMaxImagePackets) return STATUS_INSUFFICIENT_RESOURCES;
    image_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size_, kMemoryImageTag));
    if (image_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(image_, fdo_->caps.serialFillByte, size_);
    table_ = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPoolNx, packets_ * sizeof(ULONG), kMemoryImageTag));
    if (table_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(table_, 0, packets_ * sizeof(ULONG));
    expectedSum_ = expectedAddressSum(start_, packets_, layout_.echoPayloadLength);
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::trigger() {
    UCHAR zeros[8] = {};
    // With 32-bit lengths the request carries eight zero bytes; otherwise it carries no data.
    return FirmwareSendVendorRequest(device_, 0, kVendorStreamTrigger, 0, 0, kVendorTimeoutMs,
                                     layout_.streamLength32 ? zeros : nullptr, layout_.streamLength32 ? 8 : 0);
}

// Waits while packets keep coming: each one starts a new silence time-out.
// True when the silence ended the wait.
bool ImageRead::waitForPackets() {
    LARGE_INTEGER silence;
    // Converts milliseconds to the negative, relative 100-ns units that KeWaitForSingleObject
    // takes: 500 ms gives -5,000,000.
    silence.QuadPart = -10'000LL * fdo_->parameters.timeoutWaitReadDeviceMemorySpace;
    // The filled count is read atomically. The function returns false once the count equals
    // packets_, before any packet is taken.
    while (ULONG(InterlockedCompareExchange(&fdo_->captureFilled.count, 0, 0)) != packets_) {
        if (KeWaitForSingleObject(&fdo_->captureEvent, Executive, KernelMode, FALSE, &silence) == STATUS_TIMEOUT) {
            return true;
        }
    }
    return false;
}

// The device has 64 KB of flash: it keeps the smaller map for its
// lifetime, and this image ends at 64 KB.
NTSTATUS ImageRead::adaptToSmallFlash() {
    // This changes the device-wide caps, not only the layout of this read.
    fdo_->caps.extendedCaps->addressExtensionByte = 0;
    fdo_->caps.flashEndAddress = kSmallFlashEnd;
    layout_.addressExtensionByte = FALSE;
    // From the image's own start, so an application-only image also ends
    // at the end of the 64 KB.
    const ULONG64 size = start_ <= kSmallFlashEnd ? 0x10000ull - start_ : 0;
    // Example: an image from 0x2000 becomes 0xE000 bytes. The image may only shrink, since the
    // image and table were allocated for the larger size. packets_ and the expected sum are then
    // recomputed.
    if (size == 0 || size % layout_.echoPayloadLength != 0 || size > size_) return STATUS_INVALID_DEVICE_STATE;
    size_ = ULONG(size);
    packets_ = size_ / layout_.echoPayloadLength;
    expectedSum_ = expectedAddressSum(start_, packets_, layout_.echoPayloadLength);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceUsb, "qzhbulk", "memory image: a 64 KB device");
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::placePacket(const CAPTURE_NODE& node, bool first) {
    const UCHAR* packet = node.buffer;
    const ULONG payload = layout_.echoPayloadLength;
    // Byte 0 must be one of the two capture ids, and the id of the first packet is reported to the
    // caller.
    if (node.receivedCount == 0 || (packet[0] != captureId3_ && packet[0] != captureId5_)) return STATUS_UNSUCCESSFUL;
    if (first && packet[0] == captureId5_) answeredWithId5_ = TRUE;
    const ULONG offset = payloadOffset(layout_);
    // Only what the device sent is read: a short packet is refused.
    if (node.receivedCount < offset + payload + extensionBytes(layout_)) return STATUS_UNSUCCESSFUL;
    // Example without 32-bit lengths: bytes 1-2 of 0x00, 0x20 and an extension byte of 0x01 give
    // 0x012000.
    ULONG address = ULONG(packet[1]) | ULONG(packet[2]) << 8;
    if (layout_.streamLength32) {
        address |= ULONG(packet[3]) << 16 | ULONG(packet[4]) << 24;
    } else if (layout_.addressExtensionByte) {
        address |= ULONG(packet[offset + payload]) << 16;
    }
    // Every decoded address is recorded, also the ones refused below.
    dump_.Append(address);
    // Addresses below the start fail here too: the place is never negative.
    if (address < start_ || address - start_ > size_ - payload) return STATUS_UNSUCCESSFUL;
    const ULONG place = address - start_;
    // The slice is copied and counted before the alignment check, so a misaligned packet still
    // lands in the image and in bytesReceived_ even though the read then fails.
    std::memcpy(image_ + place, packet + offset, payload);
    bytesReceived_ += payload;
    receivedSum_ += address;
    if (place % payload != 0) return STATUS_UNSUCCESSFUL;
    // A doubled packet rewrites the same slot but adds to receivedSum_ twice, which checkAddresses
    // sees.
    table_[place / payload] = address;
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::takePackets() {
    // Each buffer goes back to the pool whatever its packet held. The first failure stops the loop
    // and leaves later buffers untaken.
    while (CAPTURE_NODE* node = TakeCapturedBuffer(fdo_)) {
        const NTSTATUS status = placePacket(*node, packetsTaken_ == 0);
        ReturnCapturedBuffer(fdo_, node);
        ++packetsTaken_;
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

bool ImageRead::complete() const {
    for (ULONG i = 0; i < packets_; ++i) {
        // Slot i must hold exactly start_ + i * payload.
        if (table_[i] != start_ + i * layout_.echoPayloadLength) return false;
    }
    return true;
}

// A doubled packet makes the count reach N while a slice is still on its
// way. A read that tolerates gaps would fill that slice with the fill byte
// although the device sent it, so it goes on taking packets until every
// slice is in or the device falls silent.
NTSTATUS ImageRead::takeLatePackets() {
    LARGE_INTEGER silence;
    silence.QuadPart = -10'000LL * fdo_->parameters.timeoutWaitReadDeviceMemorySpace;
    while (!complete()) {
        // Waits only when no filled buffer is pending. Silence ends the wait with success and
        // leaves any gaps to checkAddresses, which tolerates them on this path.
        if (InterlockedCompareExchange(&fdo_->captureFilled.count, 0, 0) == 0 &&
            KeWaitForSingleObject(&fdo_->captureEvent, Executive, KernelMode, FALSE, &silence) == STATUS_TIMEOUT) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = takePackets();
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ImageRead::checkAddresses() const {
    // With tolerateMissing_, neither a sum mismatch nor a gap fails the read; each gap is only
    // traced.
    if (receivedSum_ != expectedSum_ && !tolerateMissing_) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < packets_; ++i) {
        const ULONG expected = start_ + i * layout_.echoPayloadLength;
        if (table_[i] == expected) continue;
        if (!tolerateMissing_) return STATUS_UNSUCCESSFUL;
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceUsb, "qzhbulk", "memory image: no packet for {:#x}",
                   expected);
    }
    return STATUS_SUCCESS;
}

// The order matters: the layout comes before the checks, the extent before allocation, and capture
// before the trigger so no early packet is missed. Each flag is set as soon as its step succeeds,
// so finish undoes that step after any later failure.
NTSTATUS ImageRead::run(ULONG processor, bool wantImage, PULONG imageSize) {
    const MCU_CAPS_ENTRY* entry = nullptr;
    NTSTATUS status = select(processor, &entry);
    if (!NT_SUCCESS(status)) return status;
    // extendedCaps is not null here, because the entry point refuses the read otherwise.
    const EXTENDED_DEVICE_CAPS& ext = *fdo_->caps.extendedCaps;
    layout_ = layoutFrom(fdo_->caps, ext, entry);
    status = checkPreconditions(ext);
    if (!NT_SUCCESS(status)) return status;
    captureId3_ = UCHAR(ext.captureId3);
    captureId5_ = UCHAR(ext.captureId5);

    status = imageExtent(layout_, applicationOnly_, &start_, &size_);
    if (!NT_SUCCESS(status)) return status;
    *imageSize = size_;
    if (!wantImage) return STATUS_SUCCESS;
    packets_ = size_ / layout_.echoPayloadLength;
    status = allocate();
    if (!NT_SUCCESS(status)) return status;

    StartCapture(fdo_, captureId3_, captureId5_);
    captureOn_ = true;
    status = trigger();
    if (!NT_SUCCESS(status)) return status;
    if (fdo_->parameters.savePartialAddressDumpRequestsToFile != 0) dump_.Open();

    const bool silenced = waitForPackets();
    const ULONG captured = ULONG(InterlockedCompareExchange(&fdo_->captureFilled.count, 0, 0));
    // A silent device that sent exactly the 64 KB packet count, on that product, is taken as a 64
    // KB device, and the image shrinks to match.
    if (silenced && captured == kSmallFlashPackets && fdo_->caps.productCode == kSmallFlashProductCode) {
        status = adaptToSmallFlash();
        if (!NT_SUCCESS(status)) return status;
        *imageSize = size_;
    }
    // Silence before the count is reached fails a strict read at once; a tolerant read goes on
    // with the gaps.
    if (silenced && captured != packets_ && !tolerateMissing_) return STATUS_UNSUCCESSFUL;
    status = takePackets();
    // Late packets are sought only when the count was reached. A strict read relies on the sum
    // check to catch doubled packets instead.
    if (NT_SUCCESS(status) && !silenced && tolerateMissing_) status = takeLatePackets();
    if (!NT_SUCCESS(status)) return status;
    return checkAddresses();
}

// Undoes run in reverse order: the dump file, the capture, the processor selection, then the
// stream mutex that the entry point took. The buffers are freed unless the image passes to the
// caller, and firmware operations are lowered last.
void ImageRead::finish(NTSTATUS status, PUCHAR* image, PULONG imageSize) {
    dump_.Close();
    if (captureOn_) StopCapture(fdo_);
    if (selected_) {
        BOOLEAN switchedBack = FALSE;
        UCHAR current = kNoProcessor;
        ReleaseCurrentMCU(device_, processor_, TRUE, &switchedBack, &current);
    }
    KeReleaseMutex(&fdo_->streamMutex, FALSE);
    // On failure the size is zeroed, so the caller sees no image. On success with no image
    // pointer, the buffer is just freed below.
    if (!NT_SUCCESS(status)) {
        *imageSize = 0;
    } else if (image != nullptr) {
        *image = image_;
        image_ = nullptr;
    }
    if (image_ != nullptr) ExFreePoolWithTag(image_, kMemoryImageTag);
    if (table_ != nullptr) ExFreePoolWithTag(table_, kMemoryImageTag);
    image_ = nullptr;
    table_ = nullptr;
    LowerFirmwareOperationsUnderModeMutex(fdo_);
}

}  // namespace

// Runs only below DISPATCH_LEVEL. Every output is cleared first, so each early return leaves them
// defined. bytesReceived and answeredWithId5 are also filled after a failed read.
NTSTATUS ReadLumoDeviceMemorySpace(WDFDEVICE device, ULONG processor, BOOLEAN applicationOnly,
                                   BOOLEAN tolerateMissing, PUCHAR* image, PULONG imageSize, PULONG bytesReceived,
                                   BOOLEAN* answeredWithId5) {
    if (image != nullptr) *image = nullptr;
    if (imageSize != nullptr) *imageSize = 0;
    if (bytesReceived != nullptr) *bytesReceived = 0;
    if (answeredWithId5 != nullptr) *answeredWithId5 = FALSE;
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->caps.txUpdateFamily || imageSize == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // It waits on mutexes and for the device's packets.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    if (fdo->caps.extendedCaps == nullptr) return STATUS_INVALID_DEVICE_STATE;

    {
        ULONG mode = 0;
        const NTSTATUS status = RaiseFirmwareOperationsInBulkModeZero(device, &mode);
        if (!NT_SUCCESS(status)) return status;
        // The read runs only in bulk mode zero.
        if (mode != 0) return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The mutex is taken with no time-out and released by finish, so only one streamed read runs
    // at a time.
    KeWaitForSingleObject(&fdo->streamMutex, Executive, KernelMode, FALSE, nullptr);

    ImageRead read(device, applicationOnly, tolerateMissing);
    const NTSTATUS status = read.run(processor, image != nullptr, imageSize);
    read.finish(status, image, imageSize);
    if (bytesReceived != nullptr) *bytesReceived = read.bytesReceived();
    if (answeredWithId5 != nullptr) *answeredWithId5 = read.answeredWithId5();
    return status;
}

}  // namespace kx7bulk
