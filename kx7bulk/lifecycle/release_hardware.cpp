// Release-hardware: undoes a start, whole or partial (it also follows a
// failed prepare-hardware, so every step here tolerates what that start
// never made), and leaves the device ready for the next start.
#include "driverutils/device_context.h"
#include "driverutils/device_interface.h"
#include "driverutils/usbdi_interface.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/lifecycle/hardware_mutex.h"
#include "kx7bulk/lifecycle/lifecycle_seams.h"
#include "kx7bulk/device/statistics_persistence.h"
#include "kx7bulk/notifications/callback_objects.h"
#include "kx7bulk/notifications/query_repeat_thread.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

NTSTATUS KX7BulkDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PFDO_DATA fdo = FdoGetData(device);
    {
        HardwareMutexHold hold(fdo);
        ClearFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE | FDO_FLAG_HARDWARE_PREPARED);
        SetIoAccepted(fdo, false);
    }
    // Outside the mutex: an I/O in progress may be creating a file.
    WaitForDeviceIoToDrain(fdo);

    HardwareMutexHold hold(fdo);
    RunDownStmDfuQueryRepeatThread(device);
    const bool sectorStorage = fdo->caps.extendedCaps != nullptr && fdo->caps.extendedCaps->bulkFsService;
    if (sectorStorage) StopSectorStorage(device);
    PurgeDeviceIoQueues(fdo);
    CloseCompanionNotifications(device);
    (void)StopContinuousReader(device, true);  // nothing when no reader was configured
    if (fdo->loadAndStoreStats != 0) StoreStatisticsToRegistry(device);
    LogReleaseStatistics(device);

    // Requests that came in while the reader stopped go too.
    PurgeDeviceIoQueues(fdo);
    if (InterlockedCompareExchange(&fdo->secondInterfaceEnabled, 0, 1) == 1 ||
        fdo->secondInterfaceLink.Buffer != nullptr)
        (void)driverutils::DisableAndFreeInterfaceSymblink(device, &fdo->secondInterfaceLink);
    driverutils::DereferenceHCDirectCallInterface(device);
    FreeDeviceCapsRecords(&fdo->caps);
    // The pipes belong to this configuration: nothing may use them until
    // the next start selects one again.
    InterlockedExchange(&fdo->usbConfigured, 0);
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
