#include "kx7bulk/lifecycle/lifecycle_seams.h"

#include "kx7bulk/sector/sector_storage.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {

namespace {

void traceSeam(const char* what) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_VERBOSE, kTracePnp, "qzhbulk", "{}: not provided by this build", what);
}

}  // namespace

NTSTATUS StartSectorStorage(WDFDEVICE device) { return CreateBulkFsRequestThread(device); }

void StopSectorStorage(WDFDEVICE device) { RunDownBulkFsRequestThread(device); }

void RunDisplayModuleDetection(WDFDEVICE) { traceSeam("display module detection"); }

}  // namespace kx7bulk
