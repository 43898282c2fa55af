/*
 * Create and cleanup both run under the hardware mutex, so the prepared test and the changes to
 * the pending-read collection and the open count happen as one step with respect to prepare and
 * release. A create is counted, and raises the timer resolution, only after its file object has
 * joined the pending-read collection. Any refusal is traced and completes the create with its
 * status. Close does nothing but lower the timer resolution again.
 */
#include "kx7bulk/control/file_objects.h"

#include "kx7bulk/control/notification_requests.h"
#include "kx7bulk/device/fdo_data.h"
#include "driverutils/kernel_mutex_hold.h"
#include "kx7bulk/transport/pending_reads.h"
#include "kx7bulk/control/timer_resolution.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/request.h"

namespace kx7bulk {
namespace {

// The flags are changed by other processors: read by compare-exchange.
bool hardwarePrepared(PFDO_DATA fdo) {
    // Compare-exchange of 0 with 0 never changes the flags, and it returns their current value
    // with a full barrier.
    return (InterlockedCompareExchange(&fdo->flags, 0, 0) & FDO_FLAG_HARDWARE_PREPARED) != 0;
}

}  // namespace

void KX7BulkEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    // Stays STATUS_INVALID_DEVICE_STATE when the device is not prepared, so an unprepared device
    // refuses the handle.
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    {
        driverutils::KernelMutexHold held(&fdo->hardwareMutex);
        if (hardwarePrepared(fdo)) {
            status = PendingReadsAddFile(device, file);
            if (NT_SUCCESS(status)) {
                RaiseTimerResolutionForOpenFile();
                InterlockedIncrement(&fdo->openFiles);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "kx7bulk", "file create refused: {}",
                   core::statusName(status));
    }
    WdfRequestComplete(request, status);
}

void KX7BulkEvtFileCleanup(WDFFILEOBJECT file) {
    WDFDEVICE device = WdfFileObjectGetDevice(file);
    PFDO_DATA fdo = FdoGetData(device);
    driverutils::KernelMutexHold held(&fdo->hardwareMutex);
    // The sector storage only runs on a prepared device.
    if (hardwarePrepared(fdo) && fdo->cancelFileSectorRequests != nullptr) fdo->cancelFileSectorRequests(device, file);
    PendingReadsRemoveFile(device, file);
    ForgetNotificationFile(device, file);
    // Every file that reaches cleanup was counted at its create.
    InterlockedDecrement(&fdo->openFiles);
}

void KX7BulkEvtFileClose(WDFFILEOBJECT) { LowerTimerResolutionForClosedFile(); }

}  // namespace kx7bulk
