// The event-log entries of the device's add and start: the product code at
// add, the outcome of add and prepare-hardware with the step they stopped
// at ("Code:%lu status:%lx", code 0 on success), and the product ID
// mismatch found at prepare-hardware.
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/io_objects.h"

namespace kx7bulk {

inline constexpr ULONG kEventStartSucceeded = 0x40070001;
inline constexpr ULONG kEventStartFailed = 0xC0070002;
inline constexpr ULONG kEventAddProductCode = 0x40070003;
inline constexpr ULONG kEventAddSucceeded = 0x40070004;
inline constexpr ULONG kEventAddFailedForDevice = 0xC0070005;
inline constexpr ULONG kEventAddFailedForDriver = 0xC0070006;
inline constexpr ULONG kEventProductIdMismatch = 0xC0070007;

// "Code:<step> status:<status in hex>" under `messageId`, from the device.
void LogStepResult(PDEVICE_OBJECT device, ULONG messageId, ULONG step, NTSTATUS status);
// The same from the driver, for an add that failed before its device existed.
void LogDriverStepResult(PDRIVER_OBJECT driver, ULONG messageId, ULONG step, NTSTATUS status);
// "AddDevice: device:%1 ProductCode:<code>."
void LogAddProductCode(PDEVICE_OBJECT device, ULONG productCode);
// "Initial:<code>, DeviceDesc:<code> descVid:<vid>, DescPid:<pid>" (hex in
// lower case, as the entry has always shown them).
void LogProductIdMismatch(PDEVICE_OBJECT device, ULONG initialCode, ULONG descriptorCode, USHORT vendorId,
                          USHORT productId);

}  // namespace kx7bulk
