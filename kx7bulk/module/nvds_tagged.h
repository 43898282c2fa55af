// One tagged entry of the display module's data store: read it, replace or
// insert it, delete it. Each works on the store read from the module and
// writes the whole new image back. The module result code is set to
// 0x400001 first; a device without a module fails at once with 0x40000F
// and STATUS_INVALID_DEVICE_REQUEST. Same blocking rules as the transfers.
#pragma once

#include "kx7bulk/module/module_link.h"
#include "kx7bulk/module/module_store_records.h"

namespace kx7bulk {

// After its argument checks the read completes with STATUS_SUCCESS and the
// outcome in the module code, except that a failed store read returns its
// status. `destinationSize` 0 returns the lengths only. No image read (the
// request asked for no attempt) is reported as 0x400049.
NTSTATUS BTDisplayQNReadTaggedDataFromNVDS(WDFDEVICE device, const nvds::NVDS_TAG_READ_REQUEST& request,
                                           BOOLEAN connect, BOOLEAN disconnect, PUCHAR destination,
                                           ULONG destinationSize, PULONG copiedLength, PULONG storedLength,
                                           USHORT* imageCrc, PULONG moduleResult);

// The same lookup in an image the caller holds (exactly the store size).
NTSTATUS BTDisplayQNReadTaggedDataFromNVDSFile(WDFDEVICE device, const UCHAR* image, ULONG imageLength,
                                               const nvds::NVDS_TAG_READ_REQUEST& request, PUCHAR destination,
                                               ULONG destinationSize, PULONG copiedLength, PULONG moduleResult);

// Replaces or inserts the request's tag. The request's data bytes past its
// length are set to fillByte. After the argument checks it completes with
// STATUS_SUCCESS and the outcome in the module code; `written` is the data
// length and `imageCrc` the new image's CRC only when the store was
// written. No image read is reported as 0x400049, never as success.
NTSTATUS BTDisplayQNWriteTaggedDataToNVDS(WDFDEVICE device, nvds::NVDS_TAG_WRITE_REQUEST& request, BOOLEAN connect,
                                          BOOLEAN disconnect, BOOLEAN skipPreValidation, BOOLEAN skipPostValidation,
                                          PULONG written, PULONG moduleResult, USHORT* imageCrc);

// Deletes the request's tag; returns the status of the step that failed.
// `erasedLength` is the entry's stored length once the store was written.
NTSTATUS BTDisplayQNEraseTaggedDataFromNVDS(WDFDEVICE device, const nvds::NVDS_TAG_ERASE_REQUEST& request,
                                            BOOLEAN connect, BOOLEAN disconnect, PULONG erasedLength,
                                            PULONG moduleResult);

}  // namespace kx7bulk
