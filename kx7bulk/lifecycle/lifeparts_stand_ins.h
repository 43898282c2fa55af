// Stand-ins, until their own implementations join this driver, for the
// routines the lifecycle calls but does not own: the driver-wide record
// (registry paths), the driver parameters, the statistics kept in the
// registry and the release statistics entry, the file-object callbacks
// with the timer-resolution request, and the descriptor serial.
#pragma once

#include "driverutils/driver_record.h"
#include "kx7bulk/driver_parameters.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

NTSTATUS InitializeDriverGlobals(PDRIVER_OBJECT driver, PCUNICODE_STRING registryPath);
void FreeDriverGlobals();
driverutils::DriverRecord* DriverGlobalRecord();

NTSTATUS ReadDriverParameters(WDFDEVICE device, DRIVER_PARAMETERS* parameters);

void LoadStatisticsFromRegistry(WDFDEVICE device);
void StoreStatisticsToRegistry(WDFDEVICE device);
void LogReleaseStatistics(WDFDEVICE device);

void KX7BulkEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
void KX7BulkEvtFileCleanup(WDFFILEOBJECT file);
void KX7BulkEvtFileClose(WDFFILEOBJECT file);

ULONG64 DescriptorSerialFromString(const WCHAR* serialString);

}  // namespace kx7bulk
