// The DFU driver's trace component and flag bits.
#pragma once

#include "platform/core/trace.h"

namespace peldfu {

// Component name that DFU_TRACE passes with every trace the driver emits.
inline constexpr const char* kTraceComponent = "PelSTDFUDev";
// Each flag is a separate bit, so traces can be enabled per area by combining flags with OR.
inline constexpr ULONG kTraceDfuRequests = 0x00000001;
inline constexpr ULONG kTraceBootloaderCommands = 0x00000002;
inline constexpr ULONG kTraceSegments = 0x00000004;
inline constexpr ULONG kTraceProtection = 0x00000008;
inline constexpr ULONG kTraceMemoryReads = 0x00000010;
inline constexpr ULONG kTraceIdentification = 0x00000020;
inline constexpr ULONG kTraceLifecycle = 0x00000040;
inline constexpr ULONG kTraceControl = 0x00000080;

}  // namespace peldfu

// Adds the driver's component to FSIM_TRACE; the format strings use {} placeholders.
#define DFU_TRACE(level, flags, ...) FSIM_TRACE((level), (flags), ::peldfu::kTraceComponent, __VA_ARGS__)
