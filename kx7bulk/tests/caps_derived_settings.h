// What the transport, the device commands and the reader read of a product,
// taken from its capability record as the device's start sequence takes
// them. The tests that run a product as a whole (the firmware updates)
// build the record with kx7utils_GetBasicDeviceCaps and configure the bulk
// test driver from it.
#pragma once

#include "driverutils/capability_records.h"
#include "kx7bulk/command_capabilities.h"
#include "kx7bulk/reader/reader_configuration.h"
#include "kx7bulk/transport_capabilities.h"
#include "platform/wdf/types.h"

namespace bt {

kx7bulk::TRANSPORT_CAPABILITIES TransportFromCaps(const BASIC_DEVICE_CAPS& caps);
kx7bulk::COMMAND_CAPABILITIES CommandsFromCaps(const BASIC_DEVICE_CAPS& caps);
kx7bulk::READER_CONFIGURATION ReaderConfigurationFromCaps(const BASIC_DEVICE_CAPS& caps);

// The bulk test driver's prepare hook for a whole product: the transport,
// commands and reader configuration taken from the record the driver built
// for `capsProductCode`.
NTSTATUS DeriveSettingsFromCaps(WDFDEVICE device);

}  // namespace bt
