// The driver's trace flag bits (tracing never changes behaviour).
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

inline constexpr ULONG kTraceIdentification = 0x00000001;
inline constexpr ULONG kTraceUsb = 0x00000002;
inline constexpr ULONG kTracePnp = 0x00000004;  // add, start, release, power, removal
inline constexpr ULONG kTraceNotifications = 0x00000008;  // the companion drivers' callback objects

}  // namespace kx7bulk
