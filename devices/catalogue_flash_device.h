// A second-family controller that programs its flash, as the device
// catalogue describes a product: its identity and pipe sizes, how its
// memory stream and its write echoes are framed. The scenarios, the
// benchmarks and the lab plug it.
#pragma once

#include <memory>

#include "devices/product_catalogue.h"
#include "devices/second_family_flash_programming.h"

namespace devices {

// The catalogue's framing of the memory stream (packet identifier, payload
// length and layout), set on `family`.
void ApplyCatalogueStream(SecondFamilyOptions& family, const ProductDeviceFacts& facts);

// The catalogue's framing of the write echoes and the OUT pipe, over
// `flash` (which brings the timing and the faults the caller chose).
FlashProgrammingOptions CatalogueFlashOptions(const ProductDeviceFacts& facts, FlashProgrammingOptions flash = {});

// The device of `facts` bound as vendor/product IDs `vendorId`/`productId`;
// `family` and `flash` bring what the caller chose (memory of other
// processors, timing, faults), the catalogue the rest. Processor 0 streams
// its whole flash: flash beyond 64 KB comes in whole 64 KB banks, the top of
// the last one being the upper region.
std::shared_ptr<SecondFamilyFlashDevice> MakeCatalogueFlashDevice(const ProductDeviceFacts& facts, USHORT vendorId,
                                                                  USHORT productId, SecondFamilyOptions family,
                                                                  FlashProgrammingOptions flash);

}  // namespace devices
