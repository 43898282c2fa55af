// The display module's link stress test: `iterations` cycles (1 to 100) of
// switching to bulk mode 0, connecting, reading the whole store with
// retries, disconnecting and checking the device's answer to bulk mode 1.
// `failedIteration` is the first cycle that failed, 0 when all passed, and
// 0xFFFFFFFF (with success) when the count is out of range or the device
// has no bulk modes. With bit 0 of `flags` the test ends disconnected and
// in bulk mode 0. The result is the status of the last store read, or of
// the bridge's status word (0: STATUS_DEVICE_NOT_CONNECTED). Runs under
// the caller's ModuleOperationHold.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

NTSTATUS BTDisplayQNStressSerialCon(WDFDEVICE device, ULONG iterations, ULONG flags, PULONG failedIteration);

}  // namespace kx7bulk
