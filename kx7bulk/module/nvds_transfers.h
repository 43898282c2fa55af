// The display module's data store as a whole: reading the store out of the
// module in chunks, erasing it and writing a complete image back, each
// with its retry policy. Every operation sets its module result code to
// 0x400001 first, fails at once with 0x40000F and
// STATUS_INVALID_DEVICE_REQUEST on a device without a module, and with its
// connect and disconnect flags connects to the module first (250 ms) and
// disconnects after. They block (waits of up to seconds on the clock) and
// run below dispatch level under the caller's ModuleOperationHold.
#pragma once

#include "kx7bulk/module/module_link.h"
#include "kx7bulk/module/module_store_records.h"

namespace kx7bulk {

// An image a read hands to its caller, who frees it with this.
void FreeNvdsImage(PUCHAR image);

// One read of the whole store into a new image. `imageBufferSize` 0 only
// returns the store size in `imageLength`, without talking to the module.
// On failure no image is returned.
NTSTATUS BTDisplayQNReadNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                             BOOLEAN skipValidation, BOOLEAN dump, PUCHAR* image, ULONG imageBufferSize,
                             PULONG imageLength, PULONG moduleResult);

// The chunked read itself, connected: 0x3B, then 0x46 of at most readChunk
// bytes until the store is read or `timeoutMs` has passed (the bytes read
// so far are kept: a short read).
NTSTATUS BTDisplayQNReadNVDSPostConnectSetup(WDFDEVICE device, ULONG timeoutMs, BOOLEAN skipValidation,
                                             BOOLEAN dump, const MODULE_BUFFERS& buffers, PUCHAR destination,
                                             ULONG destinationSize, PULONG length, PULONG moduleResult);

// The read with the request's retry policy. Success hands over an image of
// exactly the store size; readAttempts 0 succeeds without an image (no
// read asked for); attempts that all ended short fail with 0x400049.
NTSTATUS BTDisplayQNReadNVDSWithRetryDelays(WDFDEVICE device, const nvds::NVDS_READ_REQUEST& request,
                                            BOOLEAN connect, BOOLEAN disconnect, PUCHAR* image, ULONG bufferSize,
                                            PULONG imageLength, PULONG moduleResult);

NTSTATUS BTDisplayQNEraseNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG commandTimeoutMs, PULONG moduleResult);
NTSTATUS BTDisplayQNEraseNVDSWithRetryDelays(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect,
                                             BOOLEAN disconnect, ULONG commandTimeoutMs, ULONG attempts,
                                             PULONG moduleResult);

// One write command (0x45) of at most writeBlock bytes, a multiple of 4.
// A failed write disconnects and connects again (only traced; the write
// stays failed).
NTSTATUS BTDisplayQNWriteData(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG commandTimeoutMs, ULONG postWriteDelayMs, const UCHAR* data, ULONG length,
                              PULONG written, PULONG moduleResult);

// Writes an image of exactly the store size: 0x39, 0x3B, then the blocks.
NTSTATUS BTDisplayQNWriteNVDS(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect, BOOLEAN disconnect,
                              ULONG blockTimeoutMs, ULONG failureDelayMs, ULONG blockDelayMs, ULONG postWriteDelayMs,
                              const UCHAR* image, ULONG imageLength, PULONG written, PULONG moduleResult);

// Erase and write, up to `attempts` times; success only with the whole
// store written.
NTSTATUS BTDisplayQNWriteNVDSWithRetryDelays(WDFDEVICE device, const MODULE_LINK& link, BOOLEAN connect,
                                             BOOLEAN disconnect, ULONG attempts, ULONG eraseTimeoutMs,
                                             ULONG blockTimeoutMs, ULONG retryDelayMs, ULONG blockDelayMs,
                                             ULONG postWriteDelayMs, const UCHAR* image, ULONG imageLength,
                                             PULONG written, PULONG moduleResult);

}  // namespace kx7bulk
