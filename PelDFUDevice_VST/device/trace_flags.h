// The DFU driver's trace component and flag bits.
#pragma once

#include "platform/core/trace.h"

namespace peldfu {

inline constexpr const char* kTraceComponent = "PelSTDFUDev";
inline constexpr ULONG kTraceDfuRequests = 0x00000001;
inline constexpr ULONG kTraceBootloaderCommands = 0x00000002;
inline constexpr ULONG kTraceSegments = 0x00000004;
inline constexpr ULONG kTraceProtection = 0x00000008;

}  // namespace peldfu

#define DFU_TRACE(level, flags, ...) FSIM_TRACE((level), (flags), ::peldfu::kTraceComponent, __VA_ARGS__)
