/*
 * Derives a product code either from the Plug and Play hardware ID list or from the USB device
 * descriptor. KX7utils_determineProductType sizes and then reads the hardware IDs and passes the
 * buffer to ProductCodeFromHardwareIds. That function splits the buffer at NUL characters and
 * tests each ID against identifiableProducts through matches. The descriptor path compares the
 * vendor and product IDs against the same table, so both paths use one match order.
 */
#include "kx7bulk/identity/product_identification.h"

#include <fmt/format.h>

#include <string>

#include "driverutils/instance_string.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"
#include "platform/pnp/pnp_api.h"

namespace {

const ULONG kHardwareIdTag = MakeTag("djut");

bool contains(const std::u16string& text, const std::u16string& pattern) {
    return NT_SUCCESS(driverutils::ParseSubString(reinterpret_cast<PCWSTR>(text.c_str()), reinterpret_cast<PCWSTR>(pattern.c_str())));
}

std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Product IDs are matched as text anywhere in the ID: the maker's vendor ID
// and the product ID in upper case, or, when the upper-case vendor ID is
// absent, both in lower case. A product ID written with digits only has one
// spelling, so either vendor spelling goes with it.
bool matches(const std::u16string& id, const kx7bulk::ProductRow& row) {
    static const std::u16string upperVendor = u"3A9C";
    static const std::u16string lowerVendor = u"3a9c";
    // The product ID is formatted as four hex digits in both cases. For example, 0x01A2 gives
    // "01A2" and "01a2", which differ, while 0x0123 gives "0123" twice and takes the first branch
    // below.
    const std::u16string upper = ascii(fmt::format("{:04X}", row.productId));
    const std::u16string lower = ascii(fmt::format("{:04x}", row.productId));
    const bool hasUpperVendor = contains(id, upperVendor);
    if (upper == lower) return (hasUpperVendor || contains(id, lowerVendor)) && contains(id, upper);
    if (hasUpperVendor) return contains(id, upper);
    return contains(id, lowerVendor) && contains(id, lower);
}

}  // namespace

namespace kx7bulk {

NTSTATUS ProductCodeFromHardwareIds(const WCHAR* ids, ULONG bytes, PULONG productCode) {
    *productCode = kProductCodeUnknown;
    const std::size_t units = bytes / sizeof(WCHAR);
    std::size_t position = 0;
    while (position < units) {
        std::size_t length = 0;
        while (position + length < units && ids[position + length] != 0) ++length;
        // An empty string, as at the double NUL that ends the list, or a one-character ID ends the
        // walk instead of being skipped.
        if (length < 2) break;
        const std::u16string id(reinterpret_cast<const char16_t*>(ids + position), length);
        for (const ProductRow& row : identifiableProducts()) {
            if (matches(id, row)) {
                *productCode = row.productCode;
                return STATUS_SUCCESS;
            }
        }
        // Steps past the ID and its NUL. A last ID with no terminator moves position beyond units,
        // which ends the loop.
        position += length + 1;
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace kx7bulk

NTSTATUS KX7utils_determineProductType(PDEVICE_OBJECT PhysicalDeviceObject, PULONG ProductCode) {
    *ProductCode = kx7bulk::kProductCodeUnknown;
    UCHAR probe[4] = {};
    ULONG required = 0;
    // The 4-byte probe only asks for the size. Only STATUS_BUFFER_TOO_SMALL with a non-zero size
    // leads to the allocation and the real read; any other probe failure is returned unchanged.
    NTSTATUS status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, sizeof(probe), probe, &required);
    PWCHAR buffer = nullptr;
    ULONG size = 0;
    if (status == STATUS_BUFFER_TOO_SMALL && required != 0) {
        buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, required, kHardwareIdTag));
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, required, buffer, &size);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(buffer, kHardwareIdTag);
            buffer = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) return status;
    // A probe that succeeded leaves no buffer, and a read of zero bytes leaves nothing to match,
    // so both count as no match.
    if (buffer == nullptr || size == 0) {
        if (buffer != nullptr) ExFreePoolWithTag(buffer, kHardwareIdTag);
        return STATUS_UNSUCCESSFUL;
    }

    // The walk is limited to the smaller of the bytes returned and the bytes allocated.
    status = kx7bulk::ProductCodeFromHardwareIds(buffer, std::min(size, required), ProductCode);
    ExFreePoolWithTag(buffer, kHardwareIdTag);
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kx7bulk::kTraceIdentification, "qzhbulk",
               "product type from hardware IDs: code {} ({:#x})", *ProductCode, ULONG(status));
    return status;
}

ULONG kx7utils_GetProductCodeBasedOnDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* DeviceDescriptor) {
    if (DeviceDescriptor == nullptr) return kx7bulk::kProductCodeUnknown;
    // Either kVendorId or kParentVendorId is accepted. The first table row with the same product
    // ID gives the code.
    if (DeviceDescriptor->idVendor != kx7bulk::kVendorId && DeviceDescriptor->idVendor != kx7bulk::kParentVendorId) {
        return kx7bulk::kProductCodeUnknown;
    }
    for (const kx7bulk::ProductRow& row : kx7bulk::identifiableProducts()) {
        if (row.productId == DeviceDescriptor->idProduct) return row.productCode;
    }
    return kx7bulk::kProductCodeUnknown;
}
