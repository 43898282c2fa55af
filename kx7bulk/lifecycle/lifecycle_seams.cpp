#include "kx7bulk/lifecycle/lifecycle_seams.h"

#include "kx7bulk/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {

namespace {

void traceSeam(const char* what) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_VERBOSE, kTracePnp, "qzhbulk", "{}: not provided by this build", what);
}

}  // namespace

NTSTATUS OpenCompanionNotifications(WDFDEVICE) {
    traceSeam("companion notifications");
    return STATUS_SUCCESS;
}

void CloseCompanionNotifications(WDFDEVICE) {}

bool AskCompanionForManufacturingSerial(WDFDEVICE) {
    traceSeam("manufacturing serial query");
    return true;
}

void StartCompanionQueryRepeat(WDFDEVICE) {}

void StopCompanionQueryRepeat(WDFDEVICE) {}

NTSTATUS StartSectorStorage(WDFDEVICE) {
    traceSeam("sector storage");
    return STATUS_SUCCESS;
}

void StopSectorStorage(WDFDEVICE) {}

void RunDisplayModuleDetection(WDFDEVICE) { traceSeam("display module detection"); }

}  // namespace kx7bulk
