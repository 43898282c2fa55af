// A child's Plug and Play and power callbacks.
//
// The departure clean-up runs at self-managed I/O suspend as well as at
// release, so a child that only slept is connected again when its
// self-managed I/O restarts: its waiting-transfer queue accepts again and
// it registers for the data callback again. Without that, one sleep would
// leave every unit's HID stack without input until the device is replugged.
#include "driverutils/registry.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"
#include "qzHidFsimBus/children/child_descriptors.h"
#include "qzHidFsimBus/children/child_requests.h"
#include "qzHidFsimBus/routing/input_routing.h"

namespace fsimbus {
namespace {

bool parentReady(PFDO_DATA fdo) {
    if (fdo->usbDevice == nullptr || fdo->ioTarget == nullptr) return false;
    if (fdo->inPipeUsedByChildren != 0 && fdo->inPipe == nullptr) return false;
    if (fdo->outPipeUsedByChildren != 0 && fdo->outPipe == nullptr) return false;
    return true;
}

NTSTATUS registerOnce(WDFDEVICE child) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    if (InterlockedCompareExchange(&data->registered, 0, 0) != 0) return STATUS_SUCCESS;
    const NTSTATUS status = RegisterUnregisterCallackInterface(child, true);
    if (NT_SUCCESS(status)) InterlockedExchange(&data->registered, 1);
    return status;
}

}  // namespace

NTSTATUS ChildDeviceEvtDevicePrepareHardware(WDFDEVICE child, WDFCMRESLIST, WDFCMRESLIST) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    PFDO_DATA fdo = FdoGetData(data->parent);
    InterlockedExchange(&data->connected, 1);
    if (!parentReady(fdo)) return STATUS_INVALID_DEVICE_STATE;
    ULONG highSpeed = 0;
    if (NT_SUCCESS(driverutils::ReadDeviceKeyRegDWORDValue(data->parent, driverutils::kSerialNamedDeviceKey,
                                                           u"TreatAsHighSpeed", &highSpeed))) {
        data->treatAsHighSpeed = highSpeed;
    }
    if (!BuildChildDescriptors(fdo->deviceDescriptor, data->childType, data)) return STATUS_INVALID_DEVICE_STATE;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    data->randomSeed = ULONG(ticks.QuadPart);
    WdfIoQueueStart(data->pendingReports);
    return registerOnce(child);
}

void CleanupResourcesChildDeviceDeparture(WDFDEVICE child) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    InterlockedExchange(&data->connected, 0);
    if (data->pendingReports != nullptr) WdfIoQueuePurgeSynchronously(data->pendingReports);
    if (InterlockedCompareExchange(&data->registered, 0, 1) == 1) RegisterUnregisterCallackInterface(child, false);
}

NTSTATUS ChildDeviceEvtDeviceReleaseHardware(WDFDEVICE child, WDFCMRESLIST) {
    CleanupResourcesChildDeviceDeparture(child);
    return STATUS_SUCCESS;
}

NTSTATUS ChildDeviceEvtSelfManagedIoSuspend(WDFDEVICE child) {
    CleanupResourcesChildDeviceDeparture(child);
    return STATUS_SUCCESS;
}

NTSTATUS ChildDeviceEvtSelfManagedIoRestart(WDFDEVICE child) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    WdfIoQueueStart(data->pendingReports);
    InterlockedExchange(&data->connected, 1);
    return registerOnce(child);
}

void ChildDeviceEvtSurpriseRemoval(WDFDEVICE child) { InterlockedExchange(&PdoGetData(child)->connected, 0); }

NTSTATUS ChildDeviceEvtDeviceD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

NTSTATUS ChildDeviceEvtDeviceD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

NTSTATUS ChildDeviceEvtDeviceQueryRemove(WDFDEVICE) { return STATUS_SUCCESS; }

NTSTATUS ChildDeviceEvtDeviceQueryStop(WDFDEVICE) { return STATUS_SUCCESS; }

}  // namespace fsimbus
