// Driver-wide and per-device registry values, and the per-device parameter
// keys. Every routine runs at PASSIVE_LEVEL, reports the registry's status
// and leaves the caller's value untouched when a read fails, so callers keep
// their defaults. Value names are NUL-terminated and bounded to the
// registry's longest value name.
#pragma once

#include "driverutils/device_context.h"

namespace driverutils {

// The key selector naming the serial-named device key.
inline constexpr ULONG kSerialNamedDeviceKey = 1;

// Reads a value of the global parameters key ("<service key>\Parameters"):
// its first four data bytes, whatever its type, when it holds at least four
// and at most eight bytes (the query's 20-byte buffer).
NTSTATUS ReadRegGlobalParameterDword(WDFDEVICE device, PCWSTR valueName, PULONG value);
// The same key, despite the name.
NTSTATUS ReadRegistryDWORDValueInDeviceParameterKey(WDFDEVICE device, PCWSTR valueName, PULONG value);

// A REG_BINARY value of the serial-named device key. `length` bytes at most
// are copied; *dataLength receives the value's full length and *copiedLength
// what was copied. A value longer than the buffer copies what fits and
// returns STATUS_BUFFER_OVERFLOW.
NTSTATUS ReadDeviceKeyRegBinaryData(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PVOID buffer,
                                    ULONG length, PULONG dataLength, PULONG copiedLength);
NTSTATUS WriteDeviceKeyRegBinaryData(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PVOID data,
                                     ULONG length);

// Creates (or opens) "<global parameters key>\<number in hex>" and keeps its
// handle in the context: the vendor/product slot with
// (idVendor << 16) | idProduct, otherwise the serial-named slot with the
// number the context's serial fields give. A handle already in the slot (an
// earlier start) is closed first.
NTSTATUS kx7utils_CreateDeviceParamRegistryKeyEx(WDFDEVICE device, BOOLEAN byVendorProduct);
// The other drivers' form: the driver chooses the number itself.
NTSTATUS CreateDeviceParamRegistryKey(WDFDEVICE device, ULONG64 nameNumber, BOOLEAN byVendorProduct);

// Creates the "Parameters" subkey of the hardware key of `physicalDevice`
// (the device's PDO) into *keyHandle; succeeds at once when *keyHandle is
// already open.
NTSTATUS kx7utils_CreateDriverRegistryKeys(PDEVICE_OBJECT physicalDevice, PHANDLE keyHandle);

// Selector 1: REG_BINARY or REG_DWORD data of at least four bytes from the
// serial-named device key; any other selector reads the driver-wide value.
NTSTATUS ReadDeviceKeyRegDWORDValue(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PULONG value);
// A REG_SZ value of the global parameters key into a zeroed buffer of
// `length` bytes. Too long: STATUS_BUFFER_OVERFLOW with *neededLength set
// and nothing copied.
NTSTATUS ReadRegGlobalParameterSZValue(WDFDEVICE device, PCWSTR valueName, PWSTR buffer, ULONG length,
                                       PULONG neededLength, PULONG copiedLength);

}  // namespace driverutils
