// The filter's trace flags and component name.
#pragma once

#include "platform/core/types.h"

namespace pelhid {

inline constexpr const char* kTraceComponent = "PelHidUsbDevLowerKVS";
inline constexpr ULONG kTracePnp = 0x00000001;             // add, prepare, release, power, removal
inline constexpr ULONG kTraceInterception = 0x00000002;    // the URBs passing through
inline constexpr ULONG kTraceIdentification = 0x00000004;  // capability record, identification reads

}  // namespace pelhid
