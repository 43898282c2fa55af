// The Plug and Play vocabulary drivers use with the PnP manager: the minor
// functions the kernel's irp.h does not list yet, device relations, ID and
// text queries, capabilities, bus information, device registry properties and
// registry key kinds. Records are laid out as the platform defines them.
//
// irp.h's Parameters union has no PnP members yet (QueryDeviceRelations,
// QueryId, QueryDeviceText, DeviceCapabilities); the accessors at the end
// read and write those parameters where the platform's layout puts them (the
// first bytes of Parameters), so a driver using the union members later sees
// the same values.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/core/guid.h"
#include "platform/kernel/irp.h"

// Plug and Play minor functions beyond those in irp.h.
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_EJECT = 0x11;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
// Power minor function beyond those in irp.h.
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;

enum DEVICE_RELATION_TYPE : int {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
};

// The answer to IRP_MN_QUERY_DEVICE_RELATIONS, allocated from the pool by the
// driver that answers; each object in it carries a reference taken for the
// PnP manager, which frees the record.
struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8);
// The size of a record holding `count` objects.
inline constexpr SIZE_T deviceRelationsSize(ULONG count) {
    return offsetof(DEVICE_RELATIONS, Objects) + SIZE_T(count == 0 ? 1 : count) * sizeof(PDEVICE_OBJECT);
}

enum BUS_QUERY_ID_TYPE : int {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5,
};

enum DEVICE_TEXT_TYPE : int { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };

inline constexpr int POWER_SYSTEM_MAXIMUM = 7;

// What a bus driver reports about a device (IRP_MN_QUERY_CAPABILITIES). The
// sender fills Size, Version, and Address and UINumber with 0xFFFFFFFF.
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16);
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

enum INTERFACE_TYPE : int { InterfaceTypeUndefined = -1, Internal = 0, PNPBus = 15 };

// The answer to IRP_MN_QUERY_BUS_INFORMATION, from the pool.
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

// What a power IRP's ShutdownType says about the system transition.
enum POWER_ACTION : int {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff,
};

enum DEVICE_REGISTRY_PROPERTY : int {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID,
    DevicePropertyCompatibleIDs,
    DevicePropertyBootConfiguration,
    DevicePropertyBootConfigurationTranslated,
    DevicePropertyClassName,
    DevicePropertyClassGuid,
    DevicePropertyDriverKeyName,
    DevicePropertyManufacturer,
    DevicePropertyFriendlyName,
    DevicePropertyLocationInformation,
    DevicePropertyPhysicalDeviceObjectName,
    DevicePropertyBusTypeGuid,
    DevicePropertyLegacyBusType,
    DevicePropertyBusNumber,
    DevicePropertyEnumeratorName,
    DevicePropertyAddress,
    DevicePropertyUINumber,
    DevicePropertyInstallState,
    DevicePropertyRemovalPolicy,
    DevicePropertyResourceRequirements,
    DevicePropertyAllocatedResources,
    DevicePropertyContainerID,
};

// IoOpenDeviceRegistryKey's key kinds.
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// A device's ConfigFlags value in its Enum key: set while it is disabled.
inline constexpr ULONG CONFIGFLAG_DISABLED = 0x00000001;

namespace pnp {

// The PnP parameters of a stack location (see the note at the top). The
// enumerations have a fixed underlying type, so any value a driver passes is
// one the code can hold and refuse.
template <typename T>
T readParameter(const IO_STACK_LOCATION* location) {
    T value;
    std::memcpy(&value, &location->Parameters, sizeof value);
    return value;
}
template <typename T>
void writeParameter(IO_STACK_LOCATION* location, T value) {
    std::memcpy(&location->Parameters, &value, sizeof value);
}

inline DEVICE_RELATION_TYPE queryRelationsType(const IO_STACK_LOCATION* location) {
    return readParameter<DEVICE_RELATION_TYPE>(location);
}
inline BUS_QUERY_ID_TYPE queryIdType(const IO_STACK_LOCATION* location) {
    return readParameter<BUS_QUERY_ID_TYPE>(location);
}
inline DEVICE_TEXT_TYPE queryDeviceTextType(const IO_STACK_LOCATION* location) {
    return readParameter<DEVICE_TEXT_TYPE>(location);
}
inline PDEVICE_CAPABILITIES queryCapabilities(const IO_STACK_LOCATION* location) {
    return readParameter<PDEVICE_CAPABILITIES>(location);
}

// "IRP_MN_START_DEVICE", for logs and messages.
const char* pnpMinorName(UCHAR minor);

}  // namespace pnp
