// The firmware update of the classic bootloader family: the file checked
// against the product (the header-match table), the payload written from
// the application's start in frames of the largest flash block (padded
// with the fill byte to the whole area where the product wants it), the
// file's checksum stored in the device and read back, and the bootloader
// left again.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/update/update_records.h"

namespace kx7bulk {

// Classic result codes of the update (the file stage's codes are in
// firmware_file.h).
inline constexpr ULONG kClassicUpdateSucceeded = 0;
inline constexpr ULONG kClassicNoMemory = 4;
inline constexpr ULONG kClassicBadPayloadSize = 6;
inline constexpr ULONG kClassicNoBulkBootloader = 9;       // also: a file of an unknown family
inline constexpr ULONG kClassicWrongProduct = 10;          // family, variant, product code or tag differ
inline constexpr ULONG kClassicBadChecksum = 11;
inline constexpr ULONG kClassicEnterFailed = 12;
inline constexpr ULONG kClassicWriteFailed = 13;
inline constexpr ULONG kClassicShortWrite = 14;
inline constexpr ULONG kClassicChecksumStoreFailed = 15;
inline constexpr ULONG kClassicNoTransferSize = 18;        // flashAddressUnit or flashMaxTransfer is 0

// The bytes from appStartAddress to flashEndAddress (0 when the profile
// has no such area).
ULONG64 ClassicApplicationAreaBytes(const BASIC_DEVICE_CAPS& caps);

// Whether a file with this header is for `productCode`: 0, or the
// refusal's result code (10: a known family whose variant, product or
// processor tag does not match; 9: a family no classic product has).
ULONG MatchClassicFirmwareHeader(const firmware::FIRMWARE_FILE_HEADER& header, ULONG productCode);

// The classic update (the device has a bulk bootloader, or the result is
// 9). Writes the update's event; *result gets the result code.
NTSTATUS UpdateDeviceFirmwareClassic(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result);

}  // namespace kx7bulk
