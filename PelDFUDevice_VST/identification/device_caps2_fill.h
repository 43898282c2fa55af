// The DFU driver's fill of DEVICE_CAPS2 for an ST bootloader, before the
// identification writes the product's values. The record is written with
// this driver's own field widths (eepromPresent 32-bit, the word at 3168
// 16-bit, the word at 3301 16-bit).
#pragma once

#include "driverutils/capability_records.h"
#include "platform/usb/descriptors.h"
#include "platform/wdf/device.h"

// Zeroes the record from offset 8 on; writes version 2, the product code,
// bcdUSB, idVendor, idProduct and bcdDevice at 3156, the marker at 3200 and
// the instance name (at most 126 units). A product code other than 24 is
// STATUS_INVALID_PARAMETER; for 24 the bootloader's constants follow (the
// shared DFU interface GUID, the alternate settings 0, 2, 1, 3, the
// one-time-programmable and segment-strings flags, productIndex
// 0xFFFFFFFF00000000 and the fixed bytes). A null descriptor or record is
// STATUS_INVALID_PARAMETER with nothing written.
NTSTATUS kdjutils_GetDeviceCaps2(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                 PCWSTR instanceString, DEVICE_CAPS2* record);
