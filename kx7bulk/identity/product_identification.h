// Which product a device is: from the hardware IDs Plug and Play reports when
// the device is added, and again from the device descriptor the device
// itself returns when its hardware is prepared (the two must agree).
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/io_objects.h"
#include "platform/usb/descriptors.h"

// The product code of the device behind `PhysicalDeviceObject`, from its
// hardware IDs (0 and STATUS_UNSUCCESSFUL when none matches). Each ID is
// tried against every product in match order; a string of fewer than two
// characters (the list's end) stops the walk, and so does the end of the
// buffer the system returned, terminated or not.
NTSTATUS KX7utils_determineProductType(PDEVICE_OBJECT PhysicalDeviceObject, PULONG ProductCode);

namespace kx7bulk {
// The walk itself, over `bytes` bytes of NUL-separated IDs: the first ID
// that matches a product gives its code; an ID of fewer than two characters
// or the end of the bytes ends the walk (STATUS_UNSUCCESSFUL, code 0).
NTSTATUS ProductCodeFromHardwareIds(const WCHAR* ids, ULONG bytes, PULONG productCode);
}  // namespace kx7bulk

// The product code a device descriptor names (0 for another vendor or an
// unknown product).
ULONG kx7utils_GetProductCodeBasedOnDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
