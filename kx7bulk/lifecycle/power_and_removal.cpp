// Power transitions, self-managed I/O and surprise removal. The reader runs
// only in D0; a device that stops answering while it is suspended is
// treated as gone until a restart finds it answering again.
#include "driverutils/device_interface.h"
#include "driverutils/usb_control.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kGetStatusTimeoutMs = 100;

// A standard GET_STATUS from the device, with no event-log entry when it
// fails: true when the device answered without a USB error.
bool deviceAnswers(WDFDEVICE device) {
    UCHAR answer[2] = {};
    USBD_STATUS usbd = USBD_STATUS(0xFFFFFFFF);
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN, answer, nullptr,
        sizeof answer, nullptr, kGetStatusTimeoutMs, &usbd, 1);
    return NT_SUCCESS(status) && usbd == USBD_STATUS_SUCCESS;
}

bool hasReader(PFDO_DATA fdo) { return fdo->readerConfiguration.continuousReader != FALSE; }

}  // namespace

NTSTATUS KX7BulkDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!hasReader(fdo)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(fdo->lastD0ExitStatus)) (void)StopContinuousReader(device, false);
    const NTSTATUS status = StartContinuousReader(device, true);
    if (!NT_SUCCESS(status)) {
        // The device still works for commands that need no reader.
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, "qzhbulk", "D0 entry: reader start {:#x}",
                   ULONG(status));
    }
    return STATUS_SUCCESS;
}

NTSTATUS KX7BulkDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PFDO_DATA fdo = FdoGetData(device);
    if (hasReader(fdo)) fdo->lastD0ExitStatus = StopContinuousReader(device, false);
    return STATUS_SUCCESS;
}

NTSTATUS KX7BulkDeviceEvtSelfManagedIoSuspend(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    KeSetEvent(&fdo->stopSignal, IO_NO_INCREMENT, FALSE);
    if (!deviceAnswers(device)) {
        ClearFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE);
        PurgeDeviceIoQueues(fdo);
    }
    return STATUS_SUCCESS;
}

NTSTATUS KX7BulkDeviceEvtSelfManagedIoRestart(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    KeClearEvent(&fdo->stopSignal);
    // Only a device that has started answers for what its queues hold.
    if (FdoFlagSet(fdo, FDO_FLAG_HARDWARE_PREPARED) && deviceAnswers(device)) {
        SetFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE);
        RestartDeviceIoQueues(fdo);
    }
    return STATUS_SUCCESS;
}

void KX7BulkDeviceIoFlush(WDFDEVICE device) { SetFdoFlags(FdoGetData(device), FDO_FLAG_FLUSH_REQUESTED); }

void KX7BulkDeviceEvtSurpriseRemoval(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    KeSetEvent(&fdo->stopSignal, IO_NO_INCREMENT, FALSE);
    ClearFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE);
    if (InterlockedCompareExchange(&fdo->secondInterfaceEnabled, 0, 1) == 1)
        (void)driverutils::DisableAndFreeInterfaceSymblink(device, &fdo->secondInterfaceLink);
}

}  // namespace kx7bulk
