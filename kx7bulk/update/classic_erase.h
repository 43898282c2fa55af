// Erasing the application area of a device: on the classic bootloader the
// area from the application's start to the end of flash is written with
// the flash fill byte, frame by frame; second-family devices have their own
// erase, which this one hands them to.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// The fill buffer of one largest flash block.
inline constexpr ULONG kClassicEraseBufferTag = MakeTag("g5sa");

// *result: 0, or 0x400031 (no firmware updates), 18 (no address unit or
// transfer size), 4 (no fill buffer), 12 (the bootloader did not answer),
// 13 or 14 (a frame failed or wrote short); second-family devices answer
// their own codes. `includeUpperRegion` matters only to them. The status
// is the device's (a refusal before anything was sent is a success, as
// for updates); no event is written. PASSIVE_LEVEL, serialised with every
// other command of the device.
NTSTATUS EraseUpperFlashMemorySpace(WDFDEVICE device, BOOLEAN includeUpperRegion, PULONG result);

}  // namespace kx7bulk
