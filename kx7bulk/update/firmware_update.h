// The entry point of every firmware update: the choice of the update path
// by what the device is (a display module served by the module update, a
// product without updates, the second update family, the classic
// bootloader), the update's event-log entry and the firmware-operation and
// successful-update counters the paths share.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/update/update_records.h"

namespace kx7bulk {

// The result code of the dispatch itself.
inline constexpr ULONG kResultUpdateNotSupported = 0x400031;  // the product takes no firmware updates

// The update events; the insertion string is "Code:<result> status:<status>"
// in hexadecimal (the module update adds the try and the bytes it wrote).
inline constexpr ULONG kEventUpdateSucceeded = 0x40080008;  // "IOCTL Bulk Update succeeded for device %1, Results:%2."
inline constexpr ULONG kEventUpdateFailed = 0xC0080009;     // "UpdateDeviceFirmware failure for device %1, Results:%2."

// Updates the device from the file the request names. `processor` is the
// processor the file's header picked (0 unless the device has extra
// processors); *result is in/out: the caller presets it (0 for classic
// devices, 0x400001 for the others) and gets the update result code. The
// NTSTATUS says whether the device could be worked with; a refusal before
// the device is touched (a file for another product, too large, ...) is a
// success status with a non-zero result code. PASSIVE_LEVEL; the caller
// serialises updates with every other command of the device.
NTSTATUS UpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* request, ULONG processor, PULONG result);

// Writes the update's event: the success event for a success status, the
// failure event otherwise. The status alone chooses, so a refused update
// with a success status is logged as the success event whose string
// carries the refusal's result code.
void LogFirmwareUpdateEvent(WDFDEVICE device, ULONG result, NTSTATUS status);

// The firmware-operation counter: raised while an update or erase runs
// (a bulk-mode change is refused meanwhile).
void RaiseFirmwareOperations(PFDO_DATA fdo);
void LowerFirmwareOperations(PFDO_DATA fdo);
// Counts one completed update.
void CountSuccessfulUpdate(PFDO_DATA fdo);

}  // namespace kx7bulk
