// The services the device's start and release call that arrive with their
// own work: the sector-storage request thread and the display module's
// detection. Each
// routine here says what it does today; start and release already call
// each one where the service belongs, so filling one in changes no caller.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// The sector-storage request thread of the products with bulkFsService
// (sector/): started at the end of the start, run down at release.
NTSTATUS StartSectorStorage(WDFDEVICE device);
void StopSectorStorage(WDFDEVICE device);

// The display module's detection (module/module_detection.h), run by the
// work item the start queues for the module products.
void RunDisplayModuleDetection(WDFDEVICE device);

}  // namespace kx7bulk
