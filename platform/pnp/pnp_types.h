// The Plug and Play vocabulary drivers use with the PnP manager beyond the
// IRPs' own (platform/kernel/pnp_power_types.h): bus information, device
// registry properties and registry key kinds. Records are laid out as the
// platform defines them.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/core/guid.h"
#include "platform/kernel/irp.h"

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

// "IRP_MN_START_DEVICE", for logs and messages.
const char* pnpMinorName(UCHAR minor);

}  // namespace pnp
