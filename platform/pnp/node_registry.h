// Where the PnP manager keeps what it knows in the registry:
//  - a device's key, "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Enum\<instance ID>",
//    with HardwareID and CompatibleIDs (REG_MULTI_SZ), DeviceDesc,
//    LocationInformation, and once bound Service, ClassGUID and Driver; its
//    "Device Parameters" subkey is the hardware key drivers open;
//  - a bound device's driver key, "...\Control\Class\{class GUID}\NNNN";
//  - a service's key, "...\Services\<service>".
// The device and driver keys stay when the device goes, as the platform keeps
// them for a device that comes back.
#pragma once

#include <string>

#include "platform/pnp/device_node.h"

namespace pnp {

inline constexpr const char* kEnumKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum";
inline constexpr const char* kClassKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr const char* kServicesKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

std::string deviceKeyPath(const std::string& instanceId);
std::string hardwareKeyPath(const std::string& instanceId);
// The driver key of "{guid}\0000".
std::string driverKeyPath(const std::string& driverKey);

// Writes what the device reported about itself and creates its hardware key.
void writeDeviceKey(const DeviceNode& node);
// Records the binding and returns the device's driver key name, allocating
// the next free NNNN of the class the first time (a device that comes back
// keeps its key).
std::string writeBinding(const DeviceNode& node, const Binding& binding);
void writeDisabled(const DeviceNode& node, bool disabled);
void writeServiceKey(const std::string& service);

}  // namespace pnp
