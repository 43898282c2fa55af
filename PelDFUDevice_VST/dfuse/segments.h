// The memory segments: each is an alternate setting of the DFU interface
// whose interface string names the region, its start address and its
// sectors ("@Internal Flash  /0x08000000/128*0002Kg"). Only the address is
// interpreted. PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

inline constexpr ULONG kSegmentInternalFlash = 1;
inline constexpr ULONG kSegmentOneTimeProgrammable = 2;
inline constexpr ULONG kSegmentOptionBytes = 3;
inline constexpr ULONG kSegmentFourth = 4;
// The string reader's limit for a segment string.
inline constexpr ULONG kSegmentStringFetchBytes = 510;

// The base address of segment 1 to 4, 0 when it cannot be found (no such
// alternate setting, no string, no address in it); any other number gives
// 0. Keeps the segment's string (at most 127 units and a NUL) as it goes.
ULONG GetSegmentBaseAddress(WDFDEVICE device, ULONG segment);

// The address of a segment string: the hexadecimal number after the "0x"
// that follows the first "/", read no further than the second "/". 0 when
// either "/" or the "0x" is missing or no hexadecimal digit follows.
// `units` need not be NUL-terminated; the parse stops at a NUL.
ULONG ParseSegmentAddress(const WCHAR* units, ULONG unitCount);

}  // namespace peldfu
