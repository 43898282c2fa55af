/*
 * Two ways back to dfuIDLE, built only from the class requests. DfuSetIdle forces it: it aborts
 * without looking at the state first, then clears status until GETSTATUS reports idle.
 * EnsureDfuIDLE reads the state and sends just the one request that state needs. Neither takes a
 * lock, so callers hold the device-operation mutex around them.
 */
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"

namespace peldfu {

NTSTATUS DfuSetIdle(WDFDEVICE device) {
    if (!NT_SUCCESS(DfuAbort(device))) return STATUS_UNSUCCESSFUL;
    DFU_STATUS_ANSWER answer;
    (void)DfuGetStatus(device, &answer, nullptr);
    PFDO_DATA data = DfuDataOf(device);
    // Without device data the default count applies. With a count of 0 the first GETSTATUS alone
    // decides the result.
    const ULONG iterations = data != nullptr ? data->busyWaitIterations : kDefaultBusyWaitIterations;
    // Each pass sends a CLRSTATUS whatever the last answer said; a request that keeps failing just
    // spends the iterations.
    for (ULONG i = 0; i < iterations && answer.bState != dfuIDLE; ++i) {
        (void)DfuClrStatus(device);
        // A failed request leaves the zeroed answer (appIDLE): not idle.
        (void)DfuGetStatus(device, &answer, nullptr);
    }
    return answer.bState == dfuIDLE ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS EnsureDfuIDLE(WDFDEVICE device) {
    UCHAR state = 0;
    NTSTATUS status = DfuGetState(device, &state);
    if (!NT_SUCCESS(status)) return status;
    switch (state) {
        case dfuIDLE:
            return STATUS_SUCCESS;
        case dfuDNLOAD_SYNC:
        case dfuDNLOAD_IDLE:
        case dfuMANIFEST_SYNC:
        case dfuUPLOAD_IDLE:
            status = DfuAbort(device);
            break;
        case dfuERROR:
            status = DfuClrStatus(device);
            break;
        // appIDLE, appDETACH, dfuDNBUSY, dfuMANIFEST, dfuMANIFEST_WAIT_RESET and values above 10
        // land here with no corrective request sent.
        default:
            DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceDfuRequests, "EnsureDfuIDLE: cannot leave {}",
                      DfuStateName(state));
            return STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) return status;
    status = DfuGetState(device, &state);
    if (!NT_SUCCESS(status)) return status;
    return state == dfuIDLE ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

}  // namespace peldfu
