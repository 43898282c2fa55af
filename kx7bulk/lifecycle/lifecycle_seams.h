// The services the device's start and release call that arrive with their
// own work: the notification exchange with the companion drivers (callback
// objects, the manufacturing-serial query and its repeat thread), the
// sector-storage request thread and the display module's detection. Each
// routine here says what it does today; start and release already call
// each one where the service belongs, so filling one in changes no caller.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// Opens the three notification callback objects and registers the
// driver's callback on the bulk driver's. Today: nothing is opened, and
// the result is success.
NTSTATUS OpenCompanionNotifications(WDFDEVICE device);
// Unregisters and releases what OpenCompanionNotifications opened; safe
// after a start that never opened them. Today: nothing.
void CloseCompanionNotifications(WDFDEVICE device);
// Asks the companion driver for the device's manufacturing serial: true
// when it answered or there is nobody to ask, false when the query-repeat
// thread should ask again. Today: nobody to ask (true), the serial stays
// all ones.
bool AskCompanionForManufacturingSerial(WDFDEVICE device);
// The query-repeat thread: started at the end of a start whose ask failed,
// run down at release. Today: neither does anything.
void StartCompanionQueryRepeat(WDFDEVICE device);
void StopCompanionQueryRepeat(WDFDEVICE device);

// The sector-storage request thread of the products with bulkFsService.
// Today: no thread; start succeeds and stop does nothing.
NTSTATUS StartSectorStorage(WDFDEVICE device);
void StopSectorStorage(WDFDEVICE device);

// The display module's detection, run by the work item the start queues
// for the module products. Today: nothing is sent to the module.
void RunDisplayModuleDetection(WDFDEVICE device);

}  // namespace kx7bulk
