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

// Replaces the instance string under the context's lock and frees the old one
// after it, so a raw-channel request never reads freed memory.
void SwapInstanceString(PDEVICE_EXTENSION extension, PWSTR string, ULONG bytes);

// The wheel-type query and the refinements of codes 12 and 33 again (the
// raw child's preparation, for a wheel base whose first query failed).
void RerunProductRefinement(PDEVICE_EXTENSION extension);

// The raw channel's requests, forwarded by the raw child into the filter's
// raw queue (raw_channel.cpp).
void FilterEvtIoDeviceControlFromRawPdo(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                        std::size_t inputLength, ULONG controlCode);

}  // namespace pelhid
