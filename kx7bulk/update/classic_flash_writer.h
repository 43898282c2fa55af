// The write loop the classic update and the classic erase share: the
// application area written from its start in frames of the largest flash
// block, the address advancing by what each frame wrote in address units.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Where the source of each frame comes from: the next part of one buffer
// (an image), or the same buffer of one block every time (the erase's fill).
enum class FlashSource { Advancing, Repeated };

// Writes `length` bytes from appStartAddress; the device must be in its
// bootloader. *result is 0, 13 (a frame failed: its status is returned) or
// 14 (a frame wrote less than it carried: STATUS_UNSUCCESSFUL, since the
// flash does not hold what was asked). Needs a non-zero flashAddressUnit
// and flashMaxTransfer (the callers refuse 0 first); *written gets the
// bytes the device took.
NTSTATUS WriteClassicFlashArea(WDFDEVICE device, const UCHAR* source, ULONG length, FlashSource kind,
                               PULONG result, PULONG written);

}  // namespace kx7bulk
