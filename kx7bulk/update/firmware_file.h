// Firmware files as the driver takes them: read whole from a file named by
// an application (within the size the product's flash can take), the header
// checked, a scrambled payload unscrambled in place, the whole-file checksum
// verified, and, for a product with several processors, the processor the
// file is for picked from its header.
//
// What the routines need of the device is its capability record. Every
// failure sets one update result code (the classic family's small numbers,
// or the 0x4000nn codes of the second update family and of the display-module
// products) and returns an NTSTATUS; on success the result code is left as
// the caller set it. PASSIVE_LEVEL.
#pragma once

#include <optional>

#include "driverutils/capability_records.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace kx7bulk {

// The pool tag of file and work buffers.
inline constexpr ULONG kFirmwareBufferTag = MakeTag("bulk");

// The result codes of this stage, classic and second family.
struct FirmwareResult {
    ULONG classic;
    ULONG second;
};
inline constexpr FirmwareResult kResultOpenFailed{2, 0x400004};
inline constexpr FirmwareResult kResultQueryFailed{3, 0x400005};
inline constexpr FirmwareResult kResultNoMemory{4, 0x400006};
inline constexpr FirmwareResult kResultReadFailed{5, 0x400008};
inline constexpr FirmwareResult kResultTooLarge{6, 0x400007};
inline constexpr FirmwareResult kResultBadFile{7, 0x40000B};
inline constexpr FirmwareResult kResultWrongProcessorFamily{9, 0x40000F};
inline constexpr FirmwareResult kResultWrongProcessorVariant{10, 0x40000F};
inline constexpr FirmwareResult kResultNoAddressUnit{18, 0x400030};
inline constexpr FirmwareResult kResultUnscrambleRefused{20, 0x400028};
inline constexpr FirmwareResult kResultUnscrambleLength{21, 0x400029};

// The code of `result` for this device's family.
ULONG ResultCodeFor(const BASIC_DEVICE_CAPS& caps, FirmwareResult result);

// The most bytes a file for this device may hold (header included).
ULONG64 FirmwareFileLimit(const BASIC_DEVICE_CAPS& caps);

// The same from the product's capability profile, before any device is
// there (the firmware-file tool asks it); none for a code without profile.
std::optional<ULONG64> FirmwareFileLimitForProduct(ULONG productCode);

// Reads the whole file into a new pool buffer (tag "bulk"), which the caller
// frees with ExFreePoolWithTag.
NTSTATUS ReadBulkFile(const BASIC_DEVICE_CAPS* caps, PCWSTR fileName, PUCHAR* buffer, PULONG length, PULONG result);

// Checks the header; a scrambled file is unscrambled in place.
NTSTATUS ParseBulkFile(const BASIC_DEVICE_CAPS* caps, PUCHAR data, ULONG length,
                       firmware::FIRMWARE_FILE_HEADER* header, BOOLEAN* recognised, PULONG result);

NTSTATUS DecryptFirmwareData(const BASIC_DEVICE_CAPS* caps, PUCHAR data, ULONG length, PULONG result);

// STATUS_SUCCESS when the whole file, zero-padded to whole words, sums to
// zero; STATUS_INVALID_PARAMETER when it does not; STATUS_INVALID_DEVICE_STATE
// for no data. They differ only in how they report an allocation failure.
NTSTATUS CheckFileCRC(const UCHAR* data, ULONG length);
NTSTATUS CheckCRC(const UCHAR* data, ULONG length);

// The processor a file is for (0 unless the device has extra processors).
NTSTATUS GetMCUNumberFromFileHeader(const BASIC_DEVICE_CAPS* caps, PCWSTR fileName, PULONG processor,
                                    PULONG result);

}  // namespace kx7bulk
