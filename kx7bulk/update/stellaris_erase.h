// Erasing the application area of a second-family device: the whole area
// (with the upper region when asked) written with the flash fill byte in
// one bulk transfer between the set-address request and the commit.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kEraseBufferTag = MakeTag("s5rs");
inline constexpr ULONG kErasePacketTimeoutMs = 250;
inline constexpr ULONG kEraseSetAddressTimeoutMs = 1000;
inline constexpr ULONG kCommitPauseMs = 100;

// *result: 0 on success, else the second family's code (0x40000F,
// 0x400007, 0x40001F, 0x400020, 4, 0x400000, 0x400009, 0x400002).
NTSTATUS EraseUpperFlashMemorySpaceStellaris(WDFDEVICE device, BOOLEAN includeUpperRegion, PULONG result);

}  // namespace kx7bulk
