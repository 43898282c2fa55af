/*
 * Fills a DEVICE_CAPS2 record from the USB device descriptor. Everything from instanceName to the
 * end of the record is zeroed; the fields before it keep whatever the caller set. The version,
 * product code, USB identity, marker and instance name are written for any product code. Only the
 * bootloader product code also gets the interface GUID, the alternate-setting table and the
 * remaining fixed values; any other code returns STATUS_INVALID_PARAMETER with only the common
 * part filled.
 */
#include "PelDFUDevice_VST/identification/device_caps2_fill.h"

#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "driverutils/device_caps2.h"

NTSTATUS kdjutils_GetDeviceCaps2(WDFDEVICE, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                 PCWSTR instanceString, DEVICE_CAPS2* record) {
    // The record is left untouched when either pointer is null.
    if (descriptor == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    constexpr std::size_t kHeader = offsetof(DEVICE_CAPS2, instanceName);
    // The offset of instanceName marks where the zeroed part begins.
    std::memset(reinterpret_cast<UCHAR*>(record) + kHeader, 0, sizeof(DEVICE_CAPS2) - kHeader);
    record->version = kDeviceCaps2Version;
    record->productCode = productCode;
    record->bcdUSB = descriptor->bcdUSB;
    record->idVendor = descriptor->idVendor;
    record->idProduct = descriptor->idProduct;
    record->bcdDevice = descriptor->bcdDevice;
    record->marker = kDeviceCaps2Marker;
    driverutils::CopyInstanceName(record->instanceName, instanceString);
    // Reached only after the common fields are written, so a caller sees them even on this
    // failure.
    if (productCode != peldfu::kBootloaderProductCode) return STATUS_INVALID_PARAMETER;

    record->interfaceGuid = peldfu::kSharedDfuInterfaceGuid;
    record->field1772 = 1;
    record->field1773 = 1;
    record->field1774 = 1;
    record->field1775 = 0;
    record->field1776 = 0;
    record->field1778 = 1;
    record->field1784 = 0x0100;
    record->eepromFillByte = 0xFF;
    record->field3126 = 1;
    record->field3168.asUshort = 0x0101;
    record->field3183 = 1;
    record->otpPresent = 1;
    record->field3212 = 2;
    static constexpr UCHAR kAlternateSettings[4] = {0, 2, 1, 3};
    // The four table entries are copied exactly as they are listed.
    std::memcpy(record->alternateSettings, kAlternateSettings, sizeof(kAlternateSettings));
    record->field3231 = 0;
    record->segmentStringsPresent = 1;
    record->field3296 = 1;
    record->productIndex.halves.low = 0;
    record->productIndex.halves.high = 0xFFFFFFFF;
    record->field3438 = 1;
    return STATUS_SUCCESS;
}
