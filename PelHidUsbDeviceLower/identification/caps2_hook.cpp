/*
 * Fills a capability record from the device descriptor and product code, then overwrites the
 * filter context's product string with the product's fixed name when one is defined. SetWideString
 * does the overwrite: it always zero-fills the whole target and cuts the text to fit.
 */
#include "PelHidUsbDeviceLower/identification/caps2_hook.h"

#include <algorithm>
#include <cstring>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/identity/caps2_values.h"
#include "PelHidUsbDeviceLower/identity/product_names.h"

namespace pelhid {

void SetWideString(WCHAR* target, ULONG units, std::u16string_view text) {
    // A zero-sized target is left untouched, which also keeps units - 1 from wrapping.
    if (units == 0) return;
    // At most units - 1 units are copied, and the memset leaves the last unit zero. For example,
    // 600 units of text into 512 copies 511, and unit 511 stays NUL.
    const std::size_t count = std::min<std::size_t>(text.size(), units - 1);
    std::memset(target, 0, units * sizeof(WCHAR));
    std::memcpy(target, text.data(), count * sizeof(WCHAR));
}

NTSTATUS FilterDeviceCaps2Values(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode,
                                 DEVICE_CAPS2& record) {
    const NTSTATUS status = FillFilterCaps2Values(descriptor, productCode, record);
    // Only this status skips the name. Any other failure from the fill still replaces the product
    // string and is returned as it came.
    if (status == STATUS_INVALID_PARAMETER) return status;
    if (PDEVICE_EXTENSION extension = FilterGetData(device)) {
        if (auto name = FixedProductName(productCode, descriptor.idProduct)) {
            SetWideString(extension->productString, kStringUnits, *name);
        }
    }
    return status;
}

}  // namespace pelhid
