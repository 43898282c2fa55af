// The tests that run a product as a whole (the firmware updates) build its
// capability record with kx7utils_GetBasicDeviceCaps and configure the bulk
// test driver from it, through the same views the device's start takes.
#pragma once

#include "platform/wdf/types.h"

namespace bt {

// The bulk test driver's prepare hook for a whole product: the transport,
// commands and reader configuration taken from the record the driver built
// for `capsProductCode`.
NTSTATUS DeriveSettingsFromCaps(WDFDEVICE device);

}  // namespace bt
