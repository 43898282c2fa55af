// The DFU driver's framework callbacks and the driver-wide state behind
// them (PelSTDFUDev, for the ST bootloader 0483:DF11).
#pragma once

#include "driverutils/driver_record.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/queue.h"

namespace peldfu {

inline constexpr const char* kDfuServiceName = "PelSTDFUDev";

// Driver entry and clean-up.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void PDFUDriverEvtContextCleanup(WDFOBJECT driver);
// The registry paths kept from driver entry to driver clean-up.
driverutils::DriverRecord* DfuDriverRecord();

// Device add (the ST bootloader only) and the device's hardware IDs.
NTSTATUS PDFUDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT init);
// Code 24 when a hardware ID contains "0483" and "DF11" or "df11"; a walk
// without a match gives code 0 and success (the add refuses the device at
// its product check). A property that cannot be read fails.
NTSTATUS determineProductType(PDEVICE_OBJECT physicalDevice, PULONG productCode);

// Plug and Play and power.
NTSTATUS PDFUDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS PDFUDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
NTSTATUS PDFUDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS PDFUDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
NTSTATUS PDFUDeviceSelfManagedIoSuspend(WDFDEVICE device);
void PDFUDeviceIoSurpriseRemoval(WDFDEVICE device);
void PDFUDeviceEvtDeviceContextCleanup(WDFOBJECT device);

// Files.
void PDFUDeviceEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
void PDFUDeviceEvtFileCleanup(WDFFILEOBJECT file);
void PDFUDeviceEvtFileClose(WDFFILEOBJECT file);
// The driver-wide count of open files; the finest timer resolution is
// asked for while it is above 0.
void IncrementStreamCount();
void DecrementStreamCount();

// The control interface.
void PDFUDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                          size_t inputLength, ULONG controlCode);
void PDFUDeviceEvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                            size_t inputLength, ULONG controlCode);
// Gives the request's file object DFU ownership and selects the alternate
// setting in byte 0 of the 4-byte input, holding the ownership mutex
// throughout.
NTSTATUS IoctlBeginDfu(WDFDEVICE device, WDFREQUEST request, const UCHAR* input);

// Writes "text" as one of the driver's events for the device (or, with a
// null device, for the driver).
void LogDfuEvent(WDFDEVICE device, ULONG messageId, const char* format, ULONG first = 0, ULONG second = 0);

}  // namespace peldfu
