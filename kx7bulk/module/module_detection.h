// Finding the module behind the bridge: which clock it runs on (so which
// bauds its loader speaks), its identity from the data store once
// connected, and, on devices that need it, whether the device's bulk-mode
// answer arrives (the serial-mode workaround's probe).
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

// Under the module-operation lock. STATUS_SUCCESS also when the bridge
// says there is no module (nothing is detected then); otherwise the last
// connection's status. Leaves the module disconnected.
NTSTATUS BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(WDFDEVICE device);

}  // namespace kx7bulk
