// The firmware update of a device's display module, through the UART
// bridge inside the device: the file checked against the module, the
// module's loader set up, the image written in blocks (resumed from the
// sector of a failed block), the new version recorded in the module's data
// store (tag 100), the two finishing commands, the whole retried up to
// "numRetry" times, the last three tries at a lowered speed.
//
// Both routines block for seconds to minutes on the clock and run at
// PASSIVE_LEVEL on the device's sequential queue.
#pragma once

#include "kx7bulk/module/module_link.h"
#include "kx7bulk/update/update_records.h"
#include "platform/core/ntstatus.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

// Updates the module from the file the request names. Always returns
// STATUS_SUCCESS: the outcome is *result (module_update_rules.h) and the
// update's event-log entry. The module is disconnected at the end on every
// path; the module-operation mutex is held throughout, so no other module
// operation runs in between.
NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result);

// Prepares the module's loader for writing: with `reconnect` the module is
// disconnected and connected again (with `lowerSpeed`, a target baud of
// 115200 in the module record becomes 57600 first, and the connection
// uses it), then the set-up commands in their order, each of the optional
// ones only for a non-zero value. *result starts at 0x400001 and names the
// step that failed; a failed command disconnects the module. On success
// the module stays connected, its write position at `writeStartAddress`.
NTSTATUS InitializeBTDisplayQNForUpdate(WDFDEVICE device, BOOLEAN reconnect, BOOLEAN lowerSpeed, ULONG eraseCount,
                                        ULONG eraseStart, ULONG flashClockWord, ULONG64 flashOpcodes,
                                        ULONG imageLength, ULONG imageCrc, ULONG writeStartAddress,
                                        const MODULE_BUFFERS& buffers, PULONG result);

}  // namespace kx7bulk
