/*
 * Carries out tagged reads, writes and erases of the module's store. Each reads the whole store
 * through BTDisplayQNReadNVDSWithRetryDelays and looks up or edits the one entry with the nvds
 * image functions. Writes and erases then validate the new image and send it back through the
 * erase-and-write retry. ReadImage and PoolBuffer own each call's images and free them when the
 * call returns, on every path. The write-back itself never connects or disconnects; the final
 * disconnect follows the caller's flag.
 */
#include "kx7bulk/module/nvds_tagged.h"

#include <cstring>

#include "kx7bulk/module/nvds_common.h"
#include "kx7bulk/module/nvds_dump.h"
#include "kx7bulk/module/nvds_tag_edit.h"
#include "kx7bulk/module/nvds_transfers.h"

namespace kx7bulk {
namespace {

using namespace nvds;

constexpr ULONG kStoreWriteTimeoutMs = 500;  // erase and block time-outs of the tagged operations

// The image a tagged operation works on, freed when it ends.
struct ReadImage {
    PUCHAR bytes = nullptr;
    ULONG length = 0;
    // FreeNvdsImage accepts null, so releasing an image that was never read does nothing.
    ~ReadImage() { FreeNvdsImage(bytes); }
};

// A pool buffer of one operation, freed when it ends.
struct PoolBuffer {
    // ExAllocatePool2 can leave bytes null, so every user checks it before touching the buffer.
    // The destructor frees only what was allocated, using the tag it was allocated under.
    PoolBuffer(ULONG size, ULONG tag) : bytes(static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag))), tag(tag) {}
    ~PoolBuffer() {
        if (bytes != nullptr) ExFreePoolWithTag(bytes, tag);
    }
    // Copying is refused so that exactly one object frees each allocation.
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    PUCHAR bytes;
    ULONG tag;
};

// Reads the store for a tagged edit (connecting as asked, never
// disconnecting). True with an image of the store size; otherwise the
// module code says why, and a read that asked for no attempt counts as a
// failed read: there is nothing to edit.
bool ReadStoreForEdit(WDFDEVICE device, const NVDS_READ_REQUEST& request, BOOLEAN connect, ULONG storeSize,
                      ReadImage* image, NTSTATUS* status, PULONG moduleResult) {
    *status = BTDisplayQNReadNVDSWithRetryDelays(device, request, connect, FALSE, &image->bytes, storeSize,
                                                 &image->length, moduleResult);
    // An edit needs the whole store, so a missing or shorter image never counts as a read.
    if (NT_SUCCESS(*status) && *moduleResult == kResultSuccess && image->bytes != nullptr &&
        image->length == storeSize) {
        return true;
    }
    // Only a read that reported success without giving an image gets here with success codes. A
    // real failure keeps its own status and code.
    if (NT_SUCCESS(*status) && *moduleResult == kResultSuccess) {
        *moduleResult = kResultReadFailed;
        *status = STATUS_UNSUCCESSFUL;
    }
    return false;
}

MODULE_LINK LinkOf(const NVDS_READ_REQUEST& request) {
    return {request.clockSelector, request.initialBaud, request.targetBaud};
}

}  // namespace

NTSTATUS BTDisplayQNReadTaggedDataFromNVDS(WDFDEVICE device, const NVDS_TAG_READ_REQUEST& request, BOOLEAN connect,
                                           BOOLEAN disconnect, PUCHAR destination, ULONG destinationSize,
                                           PULONG copiedLength, PULONG storedLength, USHORT* imageCrc,
                                           PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *copiedLength = 0;
    *storedLength = 0;
    *imageCrc = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (destination == nullptr && destinationSize != 0) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    }
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    ReadImage image;
    // The caller's connect and disconnect flags go straight to the read, so any disconnect happens
    // there. Nothing after this point talks to the module.
    NTSTATUS status = BTDisplayQNReadNVDSWithRetryDelays(device, request.read, connect, disconnect, &image.bytes,
                                                         module->storeSize, &image.length, moduleResult);
    if (!NT_SUCCESS(status) || *moduleResult != kResultSuccess) return status;
    // With readAttempts 0 the read returns success and no image. That case is reported as a failed
    // read, while the returned status stays success.
    if (image.bytes == nullptr || image.length != module->storeSize) {
        *moduleResult = kResultReadFailed;  // no image to look in
        return status;
    }
    *imageCrc = ModuleCrc16(image.bytes, image.length);
    ULONG rounded = 0;
    ULONG stored = 0;
    *moduleResult = CopyTaggedEntry(image.bytes, image.length, FormatOf(*module), request.tag, destination,
                                    destinationSize, &rounded, &stored);
    // The lookup's code is the outcome, and the lengths are passed out only when it succeeded.
    // STATUS_SUCCESS is returned either way.
    if (*moduleResult == kResultSuccess) {
        *copiedLength = rounded;
        *storedLength = stored;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BTDisplayQNReadTaggedDataFromNVDSFile(WDFDEVICE device, const UCHAR* image, ULONG imageLength,
                                               const NVDS_TAG_READ_REQUEST& request, PUCHAR destination,
                                               ULONG destinationSize, PULONG copiedLength, PULONG moduleResult) {
    *moduleResult = kResultSuccess;
    *copiedLength = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    // Nothing is read from the module here; the caller's image is used as given and must be
    // exactly the store size.
    if (image == nullptr || imageLength != module->storeSize) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    if (destination == nullptr && destinationSize != 0) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    }
    // copiedLength receives the rounded length directly, so CopyTaggedEntry both zeroes it and
    // sets it.
    ULONG stored = 0;
    *moduleResult = CopyTaggedEntry(image, imageLength, FormatOf(*module), request.tag, destination, destinationSize,
                                    copiedLength, &stored);
    return STATUS_SUCCESS;
}

NTSTATUS BTDisplayQNWriteTaggedDataToNVDS(WDFDEVICE device, NVDS_TAG_WRITE_REQUEST& request, BOOLEAN connect,
                                          BOOLEAN disconnect, BOOLEAN skipPreValidation, BOOLEAN skipPostValidation,
                                          PULONG written, PULONG moduleResult, USHORT* imageCrc) {
    *written = 0;
    *moduleResult = kResultSuccess;
    *imageCrc = 0;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    const STORE_FORMAT format = FormatOf(*module);
    // request.data must hold kTagDataBytes bytes, because it is padded up to that size below.
    const ULONG dataLength = request.dataLength;
    // The fill tag would match the store's free space as an entry.
    if (dataLength == 0 || dataLength > kTagDataBytes || request.read.readAttempts > kMostAttempts ||
        request.tag == format.fillByte) {
        return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);
    }
    // The padding is written into the caller's request, so afterwards its data bytes past
    // dataLength read back as fillByte.
    std::memset(request.data + dataLength, format.fillByte, kTagDataBytes - dataLength);

    const ULONG storeSize = module->storeSize;
    ReadImage image;
    NTSTATUS status = STATUS_SUCCESS;
    // The read may connect but never disconnects, which leaves the link up for the write below.
    if (ReadStoreForEdit(device, request.read, connect, storeSize, &image, &status, moduleResult)) {
        // rounded is checked against kTagDataBytes below, before request.data is copied, because a
        // granule can round the length past the data buffer.
        const ULONG rounded = GetRoundedValidTagDataLen(dataLength, format.tagGranule);
        PoolBuffer newImage(storeSize, kNewImageTag);
        // The padded buffer is given at least one byte so the allocation never asks for zero; a
        // rounded length of 0 is refused below anyway.
        PoolBuffer padded(rounded == 0 ? 1 : rounded, kPaddedEntryTag);
        // Pre-validation also rewrites the read image's free space to fillByte, so the edit starts
        // from the repaired image.
        if (!skipPreValidation && !IsNVDSSpaceValid(image.bytes, image.length, format)) {
            *moduleResult = kResultImageInvalid;
        } else if (newImage.bytes == nullptr || padded.bytes == nullptr) {
            *moduleResult = kResultNoMemory;
        } else if (rounded == 0 || rounded > kTagDataBytes) {
            *moduleResult = kResultCannotPlace;
        } else {
            std::memset(newImage.bytes, format.fillByte, storeSize);
            std::memcpy(padded.bytes, request.data, rounded);  // the data, already padded with fillByte
            *moduleResult = PlaceTaggedEntry(image.bytes, image.length, format, request.tag, dataLength,
                                             padded.bytes, newImage.bytes);
            // Post-validation walks the new image as the module would hold it; if it fails,
            // nothing is written.
            if (*moduleResult == kResultSuccess && !skipPostValidation &&
                !IsNVDSSpaceValid(newImage.bytes, storeSize, format)) {
                *moduleResult = kResultNewImageInvalid;
            }
            if (*moduleResult == kResultSuccess) {
                ULONG storeWritten = 0;
                // The write neither connects nor disconnects, so it reuses the link the read
                // opened. Its erase and block time-outs are both 500 ms.
                const NTSTATUS writeStatus = BTDisplayQNWriteNVDSWithRetryDelays(
                    device, LinkOf(request.read), FALSE, FALSE, request.writeAttempts, kStoreWriteTimeoutMs,
                    kStoreWriteTimeoutMs, request.writeRetryDelayMs, request.blockDelayMs, request.postWriteDelayMs,
                    newImage.bytes, storeSize, &storeWritten, moduleResult);
                if (NT_SUCCESS(writeStatus) && *moduleResult == kResultSuccess) {
                    *imageCrc = ModuleCrc16(newImage.bytes, storeSize);
                    *written = dataLength;
                }
                // The dump is made whether or not the write succeeded.
                if (request.dumpWrittenImage != 0) DumpStoreImage("Write", newImage.bytes, storeSize);
            }
        }
    }
    if (*moduleResult != kResultSuccess) {
        NVDS_TRACE("module store: tagged write of tag {} failed, module code {:#x} ({:#x})", ULONG(request.tag),
                   *moduleResult, ULONG(status));
    }
    // When asked for, the disconnect runs on every path after the argument checks, on success and
    // on failure.
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    // STATUS_SUCCESS comes back even when the read or the write failed. The outcome is only in the
    // module code, and the read's status appears only in the trace.
    return STATUS_SUCCESS;
}

NTSTATUS BTDisplayQNEraseTaggedDataFromNVDS(WDFDEVICE device, const NVDS_TAG_ERASE_REQUEST& request, BOOLEAN connect,
                                            BOOLEAN disconnect, PULONG erasedLength, PULONG moduleResult) {
    *erasedLength = 0;
    *moduleResult = kResultSuccess;
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    if (module == nullptr) return Fail(moduleResult, kResultNoModule, STATUS_INVALID_DEVICE_REQUEST);
    if (module->storeSize == 0 || module->readChunk == 0) {
        return Fail(moduleResult, kResultCannotPlace, STATUS_INVALID_DEVICE_STATE);
    }
    const STORE_FORMAT format = FormatOf(*module);
    const NVDS_READ_REQUEST& read = request.tagRead.read;
    const UCHAR tag = request.tagRead.tag;
    // This is checked before any module traffic, because a fill tag would match the free space.
    if (tag == format.fillByte) return Fail(moduleResult, kResultBadLength, STATUS_INVALID_PARAMETER);

    const ULONG storeSize = module->storeSize;
    // skipReadValidation governs both the read's own validation and the checks of the read and new
    // images here.
    const bool validate = read.skipReadValidation == 0;
    ReadImage image;
    NTSTATUS status = STATUS_SUCCESS;
    if (ReadStoreForEdit(device, read, connect, storeSize, &image, &status, moduleResult)) {
        PoolBuffer newImage(storeSize, kNewImageTag);
        ULONG erased = 0;
        if (validate && !IsNVDSSpaceValid(image.bytes, image.length, format)) {
            status = Fail(moduleResult, kResultImageInvalid, STATUS_UNSUCCESSFUL);
        } else if (newImage.bytes == nullptr) {
            status = Fail(moduleResult, kResultNoMemory, STATUS_INSUFFICIENT_RESOURCES);
        } else if (*moduleResult = RemoveTaggedEntry(image.bytes, image.length, format, tag, newImage.bytes, &erased);
                   *moduleResult != kResultSuccess) {
            // RemoveTaggedEntry's code is already stored as the module result, so only the status
            // needs setting.
            status = STATUS_UNSUCCESSFUL;
        } else if (validate && !IsNVDSSpaceValid(newImage.bytes, storeSize, format)) {
            status = Fail(moduleResult, kResultImageInvalid, STATUS_UNSUCCESSFUL);
        } else {
            ULONG storeWritten = 0;
            // As in the tagged write, the erase and write reuse the read's link without connecting
            // or disconnecting.
            status = BTDisplayQNWriteNVDSWithRetryDelays(device, LinkOf(read), FALSE, FALSE, request.writeAttempts,
                                                         kStoreWriteTimeoutMs, kStoreWriteTimeoutMs,
                                                         request.writeRetryDelayMs, request.blockDelayMs,
                                                         request.postWriteDelayMs, newImage.bytes, storeSize,
                                                         &storeWritten, moduleResult);
            // erasedLength is set only after the new image is in the store, while the dump below
            // is made either way.
            if (NT_SUCCESS(status) && *moduleResult == kResultSuccess) *erasedLength = erased;
            if (request.dumpErasedImage != 0) DumpStoreImage("Erase", newImage.bytes, storeSize);
        }
    }
    if (*moduleResult != kResultSuccess) {
        NVDS_TRACE("module store: tagged erase of tag {} failed, module code {:#x} ({:#x})", ULONG(tag), *moduleResult,
                   ULONG(status));
    }
    if (disconnect) (void)BTDisplayQNDisconnectFromTopboard(device);
    // Unlike the tagged write, this returns the status of the step that failed, including the
    // status of a failed store read.
    return status;
}

}  // namespace kx7bulk
