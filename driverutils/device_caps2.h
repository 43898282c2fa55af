// DEVICE_CAPS2, the capability record every driver of the package hands to
// applications: the part all drivers write the same way (version, product
// code, instance name, the device descriptor's words, the marker), then the
// driver's own values for the product, which the driver supplies through its
// device context (`deviceCaps2ProductValues`).
#pragma once

#include "driverutils/capability_records.h"
#include "driverutils/device_context.h"

namespace driverutils {

// Copies an instance string into a record's 127-unit name field (`field`
// points at it): at most 126 characters, then zeros to the end of the field.
// A null string leaves the field empty. A longer string is cut: the name is
// descriptive, and a device should not fail to start over it.
void CopyInstanceName(void* field, PCWSTR instanceString);

}  // namespace driverutils

// Zeroes the record from offset 8 on and writes version 2, the product code,
// bcdUSB, idVendor, idProduct and bcdDevice at 3156 and the marker at 3200.
// Then the driver's values for `productCode`: a code the driver has none for
// (or a driver that gives none) returns STATUS_INVALID_PARAMETER and leaves
// the record as it is at that point; otherwise the instance name is copied
// and the result is STATUS_SUCCESS. A null descriptor or record is
// STATUS_INVALID_PARAMETER with nothing written.
NTSTATUS qzutils_GetDeviceCaps2(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                PCWSTR instanceString, DEVICE_CAPS2* record);
