// This driver's callback on the bulk driver's object
// ("\Callback\QzNXPBulkDrvNot"), through which a driver outside the
// package asks the bulk device that shares its physical device to send the
// companion request (vendor request 0xF2, wIndex 0xD011).
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

// Runs in the notifier's thread, concurrently with this driver's own work.
// `context` is the framework device, `argument1` the request code and
// `argument2` the notification record. A record that is absent, malformed
// (size below 0x70 or another version) or names another physical device is
// left untouched, so that among several devices only the right one answers.
// For this device: STATUS_INVALID_DEVICE_STATE while it is not started (or
// stopping); request 0x1003 in `argument1` sends vendor request 0xF2 (out,
// wValue 0, wIndex 0xD011, no data, 500 ms) and stores its status; any other
// request there STATUS_INVALID_DEVICE_REQUEST, whatever the record's own
// request field says. PASSIVE_LEVEL (the request is synchronous).
void NxpBulkDriverCallbackRoutine(PVOID context, PVOID argument1, PVOID argument2);

}  // namespace kx7bulk
