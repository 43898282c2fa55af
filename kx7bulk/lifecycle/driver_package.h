// The driver's installation on a simulated machine, as its INF file does it
// on the platform: the service "qzhbulk" and a binding for the hardware ID
// of every product in the product table.
#pragma once

#include "platform/pnp/pnp_manager.h"

namespace kx7bulk {

inline constexpr const char* kBulkServiceName = "qzhbulk";

// False when the service name is taken by another driver.
bool InstallBulkDriverPackage(pnp::Manager& manager);

}  // namespace kx7bulk
