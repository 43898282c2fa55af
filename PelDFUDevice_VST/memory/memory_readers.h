// The facts the driver reads out of the chip's memory while it sits in the
// bootloader: the application's USB identity in the one-time-programmable
// area, the firmware version words at the top of the application's flash,
// the manufacturing serial number in the emulated EEPROM; and the erase of
// an emulated-EEPROM section. Where to look comes from the device's
// capability record. Each holds the device-operation mutex for its whole
// sequence and checks its preconditions before any request. PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

// The identity records: up to five of 8 bytes (product ID, vendor ID,
// revision, unused; product 0xFFFF = not written); the last written one is in
// force. Outputs 0 first. One-time-programmable flag clear:
// STATUS_INVALID_DEVICE_REQUEST; no DFU descriptors or no base:
// STATUS_INVALID_DEVICE_STATE. Two attempts (40 bytes, then 32); a
// successful upload keeps the 40 bytes read as the raw block (valid). Only
// records received whole are looked at.
NTSTATUS ST32DFUReadAppPIDVIDInDeviceMemorySpace(WDFDEVICE device, USHORT* productId, USHORT* vendorId,
                                                 USHORT* revision);

// Uploads `length` bytes (0: the transfer size) at block `blockOffset` + 2
// from `address` and takes the version words from the end of the block by
// the rule the application identity (vendor, product) calls for.
// `secondWord` may be null. A length above the transfer size:
// STATUS_NOT_IMPLEMENTED; shorter than the rule reads (VersionTailBytes):
// STATUS_INVALID_DEVICE_STATE; both before any request.
NTSTATUS ST32DFUReadUpperVersionInDeviceMemorySpace(WDFDEVICE device, ULONG address, ULONG blockOffset,
                                                    ULONG length, USHORT* firstWord, USHORT* secondWord);

// Reads the emulated-EEPROM page at `pageAddress` once and looks up the
// serial's bytes (IDs f to f + c − 1, f and c from the capability record)
// and, when `wantIdByte` and `idByte` is given, the ID byte (ID f − 1).
// *serial is 0 and *idByte 0 until the page is read. `firstId` is only
// traced. Format 1 for product 0xD00E up to firmware 0x030A, version 2
// otherwise.
NTSTATUS ST32DFUReadManuSerialNumberInDeviceMemorySpace(WDFDEVICE device, ULONG pageAddress, ULONG firstId,
                                                        ULONG64* serial, BOOLEAN wantIdByte, PUCHAR idByte);

// Erases section 0 (one page at the section-0 base) or 1 (the described
// section 1), one Erase per transfer-size step.
NTSTATUS ST32DFUEraseEEPROMSectionInDeviceMemorySpace(WDFDEVICE device, ULONG section);

// The version rules, by application identity (exposed for the tables of
// the tests and the lab).
enum class VersionRule { TwoWords, OneWord, HighByteFirst };
VersionRule VersionRuleFor(USHORT vendorId, USHORT productId);
// How many bytes from the end of the block a rule reads.
ULONG VersionTailBytes(VersionRule rule);
// The words from the end of `block` (at least VersionTailBytes) by `rule`.
void TakeVersionWords(VersionRule rule, const UCHAR* block, ULONG length, USHORT* firstWord, USHORT* secondWord);

}  // namespace peldfu
