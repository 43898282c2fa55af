// The driver's installation on a simulated machine, as its INF file does
// it: the service "qzHidFsimBus" bound to interface 0 of the three
// composite controllers ("USB\VID_3A9C&PID_xxxx&MI_00").
#pragma once

#include <string>
#include <vector>

#include "platform/pnp/pnp_manager.h"

namespace fsimbus {

inline constexpr const char* kBusServiceName = "qzHidFsimBus";

std::vector<std::string> BusHardwareIds();
// False when the service name is taken by another driver.
bool InstallBusDriverPackage(pnp::Manager& manager);

}  // namespace fsimbus
