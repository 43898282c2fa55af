/*
 * Maps the start and release of sector storage to creating and running down the bulk request
 * thread. Display-module detection is run here too, and its status is traced at information level
 * and not returned.
 */
#include "kx7bulk/lifecycle/lifecycle_seams.h"

#include "kx7bulk/module/module_detection.h"
#include "kx7bulk/sector/sector_storage.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {

NTSTATUS StartSectorStorage(WDFDEVICE device) { return CreateBulkFsRequestThread(device); }

void StopSectorStorage(WDFDEVICE device) { RunDownBulkFsRequestThread(device); }

void RunDisplayModuleDetection(WDFDEVICE device) {
    const NTSTATUS status = BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, "qzhbulk", "display module detection: {:#x}",
               ULONG(status));
}

}  // namespace kx7bulk
