// Bringing the device back to dfuIDLE. No lock: callers serialise.
// PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

// The forceful reset: DFU_ABORT (failing: STATUS_UNSUCCESSFUL), DFU_GETSTATUS,
// then up to the busy-wait iteration count of DFU_CLRSTATUS + DFU_GETSTATUS
// until the device reports dfuIDLE. No wait between them. STATUS_SUCCESS
// once idle, otherwise STATUS_UNSUCCESSFUL.
NTSTATUS DfuSetIdle(WDFDEVICE device);

// The state-directed reset: DFU_GETSTATE, then DFU_ABORT from the download,
// manifest-sync and upload states or DFU_CLRSTATUS from dfuERROR, then
// DFU_GETSTATE again. A state it cannot leave, or one still not idle after
// the corrective request, gives STATUS_INVALID_DEVICE_STATE; a failed
// request gives its status.
NTSTATUS EnsureDfuIDLE(WDFDEVICE device);

}  // namespace peldfu
