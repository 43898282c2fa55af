// The device's capability records, built at every prepare-hardware from the
// product's profile: BASIC_DEVICE_CAPS in the device context, with the
// EXTENDED_DEVICE_CAPS (tag "iutd") and BT_MODULE_CAPS (tag "cbt2") it
// references in non-paged pool; and, for codes 24, 25 and 31, this driver's
// values of DEVICE_CAPS2.
#pragma once

#include "driverutils/capability_records.h"
#include "platform/usb/descriptors.h"
#include "platform/wdf/types.h"

inline constexpr ULONG kExtendedCapsTag = MakeTag("iutd");
inline constexpr ULONG kModuleCapsTag = MakeTag("cbt2");

// Builds the records of `productCode` into *caps. The record must be zeroed
// or hold sub-records of an earlier build, which are freed first. The basic
// record is zeroed from offset 12 on (version, size and code set), the two
// sub-records are allocated and zeroed, the instance string copied (cut to
// 126 characters), the profile filled and bcdUSB, idVendor, idProduct and
// bcdDevice copied. For codes 18, 29 and 30 the driver parameters
// "CheckUartFreeSpaceAllWrites" and "AlwaysInjectBatchNVDSWaits" replace
// their module words when present (read through the device's utilities
// context; without one the defaults stay).
//
// Failures take nothing with them: an allocation failure is
// STATUS_INSUFFICIENT_RESOURCES, a code without a profile STATUS_UNSUCCESSFUL
// (descriptor fields not filled); either way both sub-records are freed and
// their pointers null.
NTSTATUS kx7utils_GetBasicDeviceCaps(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                     PCWSTR instanceString, ULONG bulkInMaxPacket, ULONG bulkOutMaxPacket,
                                     BASIC_DEVICE_CAPS* caps);

// Frees the sub-records the basic record references and clears the
// pointers; release-hardware and the context's clean-up call it. A record
// without them is left as it is.
void FreeDeviceCapsRecords(BASIC_DEVICE_CAPS* caps);

// The bulk driver's values of DEVICE_CAPS2 (codes 24, 25 and 31), for its
// utilities context: qzutils_GetDeviceCaps2 calls it.
NTSTATUS KX7BulkDeviceCaps2Values(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode,
                                  DEVICE_CAPS2& record);
