// The Plug and Play manager's platform calls, as drivers make them. Each works
// on the calling machine's manager (pnp::manager()). A device object that is
// not a PDO known to the manager gets STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include "platform/pnp/pnp_types.h"

// The property of the device behind `DeviceObject` (its PDO), with the
// size probe: a buffer too small (drivers first pass 0) gets
// STATUS_BUFFER_TOO_SMALL with the size needed in *ResultLength. Strings end
// with a NUL, multi-strings with two; DevicePropertyAddress,
// DevicePropertyBusNumber and DevicePropertyUINumber are ULONGs. A property
// the device does not have: STATUS_OBJECT_NAME_NOT_FOUND; one the machine
// does not keep (boot configuration, resources, ...):
// STATUS_INVALID_PARAMETER_2. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// A key handle to the device's hardware key (PLUGPLAY_REGKEY_DEVICE:
// "...\Enum\<instance ID>\Device Parameters") or driver key
// (PLUGPLAY_REGKEY_DRIVER: "...\Control\Class\{class GUID}\NNNN", only for a
// device bound to a driver); the caller closes it with ZwClose. Profile keys
// are not kept: STATUS_INVALID_PARAMETER.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey);

// Queues an enumeration of the device's children (BusRelations); at or
// below DISPATCH_LEVEL. A device that is not a PDO is a verifier finding.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);

// Registers an interface of class `InterfaceClassGuid` for the device (its
// PDO); the link name comes back in a pool buffer the caller frees with
// RtlFreeUnicodeString. Registering again gives the same name.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables (a symbolic link to the PDO, an arrival notification) or disables
// the interface; see pnp::DeviceInterfaces::setState for the answers.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Frees a string the system allocated for the caller (a buffer from the
// pool) and empties it.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
