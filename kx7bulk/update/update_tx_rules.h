// The second-family update's rules for a firmware file, before anything is
// sent: what kind of image it is, the bootloader-version rules, the header
// against the product, and the payload's length. Each returns 0 when the
// file passes, otherwise the update result code.
#pragma once

#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/update/tx_flash_view.h"

namespace kx7bulk {

// Type 3 when the image starts at appStartAddress (also on a device whose
// application starts at its flash start), type 1 or 2 when it starts at
// flashStartAddress (1 when the payload is exactly the bootloader area).
ULONG ClassifyTxImage(const TX_FLASH_VIEW& view, ULONG startAddress, ULONG payloadLength, ULONG* imageType);

// The bootloader-version rules of codes 6 and 8 ("SectorSize" 97812 lifts
// those about bootloader and full images); *extraAllowance gets the bytes a
// payload may run past the flash's end (1024 for some code 6 images).
ULONG CheckTxVersionRules(ULONG productCode, ULONG bootloaderVersion, ULONG imageType, ULONG imageVersion,
                          ULONG sectorSizeParameter, ULONG* extraAllowance);

// The header's tag, family and variant against the product; application-
// only products refuse other image types; code 23's variant names the
// processor the file is for; code 19's tag follows the module's hardware
// revision.
ULONG MatchTxHeader(ULONG productCode, const firmware::FIRMWARE_FILE_HEADER& header, ULONG imageType,
                    ULONG processor, ULONG moduleHardwareRevision);

// The payload's length for the image type; then whole bulk OUT packets for
// the payload and the block size.
ULONG CheckTxPayload(const TX_FLASH_VIEW& view, ULONG imageType, ULONG payloadLength, ULONG extraAllowance);

}  // namespace kx7bulk
