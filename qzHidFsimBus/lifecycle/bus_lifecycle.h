// The framework callbacks of the parent device, from the driver's entry to
// the device's clean-up, and the departure clean-up they share.
#pragma once

#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void BusEnumDriverEvtContextCleanup(WDFOBJECT driver);

NTSTATUS BusEnumDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT init);
NTSTATUS BusEnumDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS BusEnumDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
NTSTATUS BusEnumDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS BusEnumDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
NTSTATUS BusEnumDeviceEvtSelfManagedIoSuspend(WDFDEVICE device);
void BusEnumDeviceEvtSurpriseRemoval(WDFDEVICE device);
NTSTATUS BusEnumDeviceEvtDeviceQueryRemove(WDFDEVICE device);
NTSTATUS BusEnumDeviceEvtDeviceQueryStop(WDFDEVICE device);
void BusEnumDeviceEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
void BusEnumDeviceEvtFileClose(WDFFILEOBJECT file);
void BusEnumDeviceEvtFileCleanup(WDFFILEOBJECT file);
void BusEnumDeviceEvtDeviceContextCleanup(WDFOBJECT device);
void BusEnumEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                       std::size_t inputLength, ULONG code);

// The wake callbacks: nothing to do on this device beyond the framework's
// own arming (trace only).
NTSTATUS BusEnumEvtDeviceArmWakeFromS0(WDFDEVICE device);
NTSTATUS BusEnumEvtDeviceArmWakeFromSx(WDFDEVICE device);
void BusEnumEvtDeviceDisarmWakeFromS0(WDFDEVICE device);
void BusEnumEvtDeviceDisarmWakeFromSx(WDFDEVICE device);
void BusEnumEvtDeviceWakeFromS0Triggered(WDFDEVICE device);
void BusEnumEvtDeviceWakeFromSxTriggered(WDFDEVICE device);

// Idle in the working state and wake from system sleep as the global
// parameters say, with the caller's defaults for "EnableIdle" and
// "EnableIdleTimeoutMs". "abortSetPowerPolicy" skips it all,
// "abortWakeSettings" the wake settings. The status of the last settings
// assigned.
NTSTATUS SetPowerPolicy(PFDO_DATA fdo, ULONG enableIdleDefault, ULONG idleTimeoutMsDefault);

// Present flag 0, every child unplugged, the reader stopped, the
// notification queues purged, the shared interface disabled (once).
void CleanupResourcesParentDeviceDeparture(PFDO_DATA fdo);

// Event-log entries of the parent: the text as the insertion string.
void LogBusEvent(PFDO_DATA fdo, ULONG messageId, const std::string& text);

}  // namespace fsimbus
