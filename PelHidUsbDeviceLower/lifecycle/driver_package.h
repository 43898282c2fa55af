// The filter's installation on a simulated machine, as its INF file does it:
// the service "PelHidUsbDevLowerKVS" and, for the hardware ID of every
// product in its table, a binding that puts it below the given function
// driver (the system's HID miniport on a product machine).
#pragma once

#include <string>
#include <vector>

#include "platform/pnp/pnp_manager.h"

namespace pelhid {

inline constexpr const char* kFilterServiceName = "PelHidUsbDevLowerKVS";

// The hardware IDs the package binds: "USB\VID_3A9C&PID_xxxx" per product ID.
std::vector<std::string> FilterHardwareIds();

// Registers the filter's service (false when the name is taken by another
// driver) and binds it as the lower filter of `functionService` for every
// hardware ID of the table.
bool InstallHidFilterDriverPackage(pnp::Manager& manager, const std::string& functionService);

// The product installation: the filter below the machine's HID stack for
// every hardware ID of the table (the HID stack installed already). False
// when the service name is taken by another driver.
bool AddHidFilterToHidStack(pnp::Manager& manager);

}  // namespace pelhid
