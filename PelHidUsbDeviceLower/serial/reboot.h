// Sending a device into its firmware-update (DFU) bootloader: a feature
// report or a bulk OUT command by product. The device leaves the bus and
// comes back as the bootloader, so the command's own transfer may fail.
// PASSIVE_LEVEL.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

inline constexpr ULONG kRebootTimeoutMs = 500;

// Sets *handled to 1 first. The report buffer (the record's feature-report
// size) must hold at least 5 bytes, else STATUS_INVALID_DEVICE_STATE; the
// bulk commands need the recorded bulk OUT pipe (else the same); a product
// without a reboot command: STATUS_INVALID_DEVICE_REQUEST. `request` (the
// raw channel's) carries the bulk commands.
NTSTATUS RebootToDfuMode(PDEVICE_EXTENSION extension, WDFREQUEST request, BOOLEAN* handled);

// One bulk OUT transfer of `buffer` on the recorded OUT pipe through the
// caller's request, synchronously (with a time-out of `timeoutMs` when
// `withTimeout`). The request's status, or STATUS_UNSUCCESSFUL when the send
// was refused with no failure recorded. The request is the caller's to
// complete afterwards.
NTSTATUS SendBulkBufferSync(PDEVICE_EXTENSION extension, WDFREQUEST request, PVOID buffer, ULONG length,
                            BOOLEAN withTimeout, ULONG timeoutMs);

}  // namespace pelhid
