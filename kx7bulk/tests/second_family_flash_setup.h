// The catalogue row of the device the driver identifies as a product code,
// for the scenarios and benchmarks that plug a second-family controller
// (devices::MakeCatalogueFlashDevice builds it).
#pragma once

#include "devices/catalogue_flash_device.h"

namespace flash_setup {

// The catalogue row of the device the driver identifies as `code`; null when none.
const devices::ProductDeviceFacts* factsFor(ULONG code);

}  // namespace flash_setup
