// The filter's part of qzutils_GetDeviceCaps2: the product's values, and the
// fixed product name that replaces the device's own product string.
#pragma once

#include "driverutils/device_context.h"

namespace pelhid {

NTSTATUS FilterDeviceCaps2Values(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode,
                                 DEVICE_CAPS2& record);

// Replaces a NUL-terminated string of `units` units by `text` (cut to fit).
void SetWideString(WCHAR* target, ULONG units, std::u16string_view text);

}  // namespace pelhid
