// Selecting one of the processors inside a device with extra processors:
// the selection is reference-counted, so nested users of one processor
// select it once and the last one switches back.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr UCHAR kNoProcessor = 0xFF;

// Selects `processor` (or joins its selection); `previous` gets the
// processor selected before it, 0xFF on refusal.
NTSTATUS SetCurrentMCUAndAddRef(WDFDEVICE device, UCHAR processor, PUCHAR previous);
// Leaves the selection of `processor`; the last user with `restore`
// switches back to the processor selected before. `current` gets the
// processor selected afterwards whenever the selection was looked at.
NTSTATUS ReleaseCurrentMCU(WDFDEVICE device, UCHAR processor, BOOLEAN restore, BOOLEAN* switchedBack,
                           PUCHAR current);

}  // namespace kx7bulk
