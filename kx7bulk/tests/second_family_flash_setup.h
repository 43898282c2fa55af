// An emulated second-family controller for a product code, as the device
// catalogue describes it: its identity and pipe sizes, its memory stream
// and its write echoes. The scenarios and the benchmarks plug it.
#pragma once

#include <memory>

#include "devices/product_catalogue.h"
#include "devices/second_family_flash_programming.h"

namespace flash_setup {

// The catalogue row of the device the driver identifies as `code`; null when none.
const devices::ProductDeviceFacts* factsFor(ULONG code);

// The device of `facts` bound as vendor/product IDs `vendorId`/`productId`;
// `family` and `flash` bring what the caller chose (memory of other
// processors, timing, faults), the catalogue the rest.
std::shared_ptr<devices::SecondFamilyFlashDevice> makeFlashDevice(const devices::ProductDeviceFacts& facts,
                                                                  USHORT vendorId, USHORT productId,
                                                                  devices::SecondFamilyOptions family,
                                                                  devices::FlashProgrammingOptions flash);

}  // namespace flash_setup
