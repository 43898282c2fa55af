// Selecting an alternate setting of the DFU interface (a SET_INTERFACE on
// the wire). PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

inline constexpr UCHAR kAlternateInternalFlash = 0;
inline constexpr UCHAR kAlternateOptionBytes = 1;

// Selects setting index `setting` of the DFU interface and records it as the
// current alternate setting on success; the framework's status. Without a
// DFU interface: STATUS_INVALID_DEVICE_STATE.
NTSTATUS SetAlternateSetting(WDFDEVICE device, UCHAR setting);

}  // namespace peldfu
