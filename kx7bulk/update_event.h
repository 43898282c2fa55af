// The event-log entry an update leaves: "IOCTL Bulk Update succeeded ..."
// or "UpdateDeviceFirmware failure ..." with "Code:%lx status:%lx".
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kEventUpdateSucceeded = 0x40080008;
inline constexpr ULONG kEventUpdateFailed = 0xC0080009;

// The entry follows the status: a success status gives the success entry.
void LogUpdateEvent(WDFDEVICE device, ULONG result, NTSTATUS status);

}  // namespace kx7bulk
