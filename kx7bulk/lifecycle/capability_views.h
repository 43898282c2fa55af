// What the transport, the device commands and the continuous reader read of
// the product, taken from the capability record built at prepare-hardware.
// The record stays the one description of the product; these are the
// narrower views each component was written against.
#pragma once

#include "driverutils/capability_records.h"
#include "kx7bulk/commands/command_capabilities.h"
#include "kx7bulk/reader/reader_configuration.h"
#include "kx7bulk/transport/transport_capabilities.h"

namespace kx7bulk {

// The record's sub-records may be absent (a record that failed to build):
// their fields then read as zero.
TRANSPORT_CAPABILITIES TransportCapabilitiesFromCaps(const BASIC_DEVICE_CAPS& caps);
// Classic-frame addresses are 16 bits: the flash and EEPROM ranges of
// products without the classic bootloader are not carried over (their
// commands address memory through vendor requests and streams).
COMMAND_CAPABILITIES CommandCapabilitiesFromCaps(const BASIC_DEVICE_CAPS& caps);
READER_CONFIGURATION ReaderConfigurationFromCaps(const BASIC_DEVICE_CAPS& caps);

}  // namespace kx7bulk
