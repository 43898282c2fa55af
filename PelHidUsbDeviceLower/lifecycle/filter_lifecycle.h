// The filter driver's entry, its device's life from add to clean-up, and
// the release of what the device registered.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "platform/wdf/driver.h"

namespace pelhid {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void FilterDriverEvtContextCleanup(WDFOBJECT driver);

NTSTATUS FilterEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init);
NTSTATUS FilterEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS FilterEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
NTSTATUS FilterEvtSelfManagedIoSuspend(WDFDEVICE device);
void FilterEvtSurpriseRemoval(WDFDEVICE device);
NTSTATUS FilterD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS FilterD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
void FilterEvtDeviceContextCleanup(WDFOBJECT device);

// Disables and frees interface B once: the enabled flag goes 1 -> 0 by
// compare-exchange, so a second call does nothing.
void CleanupParentResources(PDEVICE_EXTENSION extension);

// The raw child of the device (its application channel). Not built in this
// driver yet: returns STATUS_NOT_IMPLEMENTED, which device add traces.
NTSTATUS CreateRawPdo(WDFDEVICE device, ULONG childNumber, ULONG productCode, USHORT productId, USHORT revision);

// The raw channel's requests, forwarded by the raw child into the filter's
// raw queue. Until the channel's control codes exist every request is
// completed with STATUS_INVALID_DEVICE_REQUEST.
void FilterEvtIoDeviceControlFromRawPdo(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                        std::size_t inputLength, ULONG controlCode);

}  // namespace pelhid
