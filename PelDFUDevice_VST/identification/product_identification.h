// Working out which product the anonymous ST bootloader belongs to, from
// the option bytes' user bytes or the one-time-programmable identity
// records, and writing the product's values: the capability record, the
// context's product code, application identity and names, the
// manufacturing serial number, the device-ID record, the interfaces to
// register, and the notification subscription of the rows that answer the
// bulk driver. A step of the preparation, after the option-byte copy.
// PASSIVE_LEVEL.
#pragma once

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/identification/product_rows.h"
#include "platform/wdf/device.h"

namespace peldfu {

// Fails only when a row's notification subscription cannot be set up: the
// object's status, or STATUS_INVALID_DEVICE_STATE for the registration.
// Failed memory reads fall back as the rows say and never fail it.
NTSTATUS IdentifyDfuProduct(WDFDEVICE device);

// The option-byte selector: user bytes 4 and 6 of the copy, ORed.
ULONG OptionByteSelector(const UCHAR* optionBytes);

// The answer to the companion of product 0xD00E that is the second variant:
// product code 34, application product 0xD00F (vendor 0x3A9C), the serial
// number the manufacturing one, and the version location at 0x0801F800.
void SwitchToSecondGamepadVariant(PFDO_DATA data);

// Unregisters the notification callback and releases the object (release).
void ReleaseDfuNotification(PFDO_DATA data);

// The notification answer (registered by IdentifyDfuProduct on the rows
// with a companion).
void StmDfu32ClassDriverCallbackRoutine(PVOID context, PVOID argument1, PVOID argument2);

}  // namespace peldfu
