// The per-product step of prepare-hardware (the two device interfaces and
// the identification read with its results) and the refresh applications
// trigger before they read the capability record. PASSIVE_LEVEL.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/identity/identification_table.h"

namespace pelhid {

inline constexpr UCHAR kWheelVersionRequest = 0x56;
inline constexpr ULONG kWheelVersionBytes = 8;
inline constexpr ULONG kWheelVersionTimeoutMs = 100;
inline constexpr ULONG kFeatureTimeoutMs = 500;

// GET_REPORT of feature report `reportId` into `buffer` (zeroed, byte 0 the
// report ID). A USB error with a successful send is a failure.
NTSTATUS ReadFeatureReport(PDEVICE_EXTENSION extension, UCHAR reportId, UCHAR* buffer, ULONG length);

// Creates interface A, registers interface B (once), then the product's
// identification read and its results. Failures are traced and leave what
// the failed part would have written as it was.
void RunPerProductStep(PDEVICE_EXTENSION extension, UCHAR* featureBuffer, ULONG featureLength);

// Repeats the product's identification read and rewrites the version fields,
// the product index and (feature reads) the serial fields; never the
// interfaces, the product string or the device-ID record. Codes without such
// a read: STATUS_INVALID_DEVICE_REQUEST; no capability record yet:
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS UpdateCapsBasedOnGetFeature(WDFDEVICE device);

// The identification read again when the raw child is prepared, then the
// serial-number policy for the products that take one (8, 9, 10, 21, 28, 29;
// the rims 30, 31, 34 only the reset): the read's status (success for the
// products that only register interfaces).
NTSTATUS RunRawChildIdentification(PDEVICE_EXTENSION extension);

}  // namespace pelhid
