// The driver's installation on a simulated machine, as its INF file does it
// on the platform: the service "PelSTDFUDev" bound to the ST bootloader's
// hardware ID, so a DfuSe chip that arrives on any port, at any time, gets
// this driver.
#pragma once

#include "platform/pnp/pnp_manager.h"

namespace peldfu {

// False when the service name is taken by another driver.
bool InstallDfuDriverPackage(pnp::Manager& manager);

}  // namespace peldfu
