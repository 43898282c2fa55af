// The three callback objects a device shares with the companion drivers:
// opened (or created) at the device's start, with this driver's callback
// registered on the bulk driver's object, and given back at its release.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// Opens the DFU class driver's, the gamepad driver's and the bulk driver's
// objects and registers NxpBulkDriverCallbackRoutine on the last, the
// device as its context. A failed open returns its status; a refused
// registration STATUS_INVALID_DEVICE_STATE. On failure nothing stays open.
// PASSIVE_LEVEL.
NTSTATUS OpenCompanionNotifications(WDFDEVICE device);

// Releases the gamepad object, then the DFU object, unregisters the
// callback (waiting for calls of it still running) and releases the bulk
// driver's object last. Safe after a start that opened nothing and when
// called twice. PASSIVE_LEVEL.
void CloseCompanionNotifications(WDFDEVICE device);

}  // namespace kx7bulk
