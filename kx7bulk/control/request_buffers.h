// The control handlers' buffer helpers (driverutils/request_buffers.h) under
// the name the bulk driver's handlers use.
#pragma once

#include "driverutils/request_buffers.h"

namespace kx7bulk::control {
using namespace driverutils::requests;
}  // namespace kx7bulk::control
