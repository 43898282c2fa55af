// What detection reads from the module's data store once it is connected:
// the firmware version (tag 100) and the device address (tag 1).
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// Connected to the module with the detected link values; failures are
// only traced.
void ReadModuleIdentityAtDetection(WDFDEVICE device);

}  // namespace kx7bulk
