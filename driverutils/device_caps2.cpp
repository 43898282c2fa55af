/*
 * Fills the DEVICE_CAPS2 record in stages. The common fields come from the device descriptor, then
 * the driver's own values through the context hook, and last the instance name, which is copied
 * only when the hook succeeds.
 */
#include "driverutils/device_caps2.h"

#include <cstring>

#include "driverutils/wide_text.h"

namespace driverutils {

void CopyInstanceName(void* field, PCWSTR instanceString) {
    // One unit of the field is kept for the terminator, which the memset leaves as zero.
    constexpr std::size_t kCharacters = kInstanceNameUnits - 1;
    std::memset(field, 0, kInstanceNameUnits * sizeof(WCHAR));
    if (instanceString == nullptr) return;
    std::size_t length = text::BoundedLength(instanceString, kCharacters);
    std::memcpy(field, instanceString, length * sizeof(WCHAR));
}

}  // namespace driverutils

NTSTATUS qzutils_GetDeviceCaps2(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                PCWSTR instanceString, DEVICE_CAPS2* record) {
    if (descriptor == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    constexpr std::size_t kHeader = offsetof(DEVICE_CAPS2, instanceName);
    // Only the bytes from instanceName to the end are cleared; those before it are left as the
    // caller had them.
    std::memset(reinterpret_cast<UCHAR*>(record) + kHeader, 0, sizeof(DEVICE_CAPS2) - kHeader);
    record->version = kDeviceCaps2Version;
    record->productCode = productCode;
    record->bcdUSB = descriptor->bcdUSB;
    record->idVendor = descriptor->idVendor;
    record->idProduct = descriptor->idProduct;
    record->bcdDevice = descriptor->bcdDevice;
    record->marker = kDeviceCaps2Marker;

    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // The common part is already written when this returns a failure.
    if (context == nullptr || context->deviceCaps2ProductValues == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = context->deviceCaps2ProductValues(device, *descriptor, productCode, *record);
    if (!NT_SUCCESS(status)) return status;
    driverutils::CopyInstanceName(record->instanceName, instanceString);
    return STATUS_SUCCESS;
}
