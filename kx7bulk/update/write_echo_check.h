// The check of the device's write echoes. While flash is written, the
// device answers every bulk OUT packet with an echo (first byte captureId4)
// carrying the packet's address plus echoAddressOffset and the first
// echoPayloadLength bytes it wrote; the capture queues them on the filled
// list, and these routines consume them.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// What RunningPartialCheck returns when no echo differed.
inline constexpr ULONG kEchoesGood = 0xDEADFACE;
inline constexpr ULONG kFlushPauseMs = 50;

// Takes every queued echo, adding each to *echoCount. With `expected` (the
// payload of an image of `imageType` for `processor`, payloadLength bytes),
// an echo whose data differs from the payload at its address ends the check:
// the count is put back to its value at entry and the echo's data address
// is returned. Without, the last echoed data address is returned. Echoes
// outside the image type's window or, with `expected`, outside the payload
// are ignored, as are echoes too short to hold their payload. kEchoesGood
// when nothing differed (also for an unknown image type or a processor that
// cannot be selected). Bootloader version 8 and later: counted only.
ULONG RunningPartialCheck(WDFDEVICE device, ULONG processor, ULONG imageType, const UCHAR* expected,
                          ULONG payloadLength, PULONG echoCount);

// Waits 50 ms for echoes still on their way, then discards every queued one.
void FlushPartialCheckQueue(WDFDEVICE device);

}  // namespace kx7bulk
