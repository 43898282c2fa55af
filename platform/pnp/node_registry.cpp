/*
 * Writes what the PnP manager records about devices into the world's registry: the device key with
 * what the device reported, the binding and its driver key, the disabled flag, and a service's
 * key. Paths are a fixed root joined to the given name with a backslash, with no check of the
 * name.
 */
#include "platform/pnp/node_registry.h"

#include <fmt/format.h>

#include <set>

#include "platform/kernel/registry.h"
#include "platform/kernel/world.h"

namespace pnp {

std::string deviceKeyPath(const std::string& instanceId) { return std::string(kEnumKey) + "\\" + instanceId; }

std::string hardwareKeyPath(const std::string& instanceId) {
    return deviceKeyPath(instanceId) + "\\Device Parameters";
}

std::string driverKeyPath(const std::string& driverKey) { return std::string(kClassKey) + "\\" + driverKey; }

void writeDeviceKey(const DeviceNode& node) {
    km::Registry& registry = km::world().registry();
    std::string path = deviceKeyPath(node.instanceId);
    // The hardware key is created even when every value below is skipped.
    registry.createKey(hardwareKeyPath(node.instanceId));
    const DeviceIdentity& identity = node.identity;
    // Empty lists and strings are not written, so a value from an earlier report stays rather than
    // being cleared.
    if (!identity.hardwareIds.empty()) registry.setMultiSz(path, "HardwareID", identity.hardwareIds);
    if (!identity.compatibleIds.empty()) registry.setMultiSz(path, "CompatibleIDs", identity.compatibleIds);
    if (!identity.description.empty()) registry.setString(path, "DeviceDesc", identity.description);
    if (!identity.location.empty()) registry.setString(path, "LocationInformation", identity.location);
}

std::string writeBinding(const DeviceNode& node, const Binding& binding) {
    km::Registry& registry = km::world().registry();
    std::string path = deviceKeyPath(node.instanceId);
    std::string classGuid = core::toString(binding.classGuid);
    registry.setString(path, "Service", binding.service);
    registry.setString(path, "ClassGUID", classGuid);
    std::optional<std::string> driverKey = registry.getString(path, "Driver");
    // An existing driver key is kept only when it lies under this binding's class; a missing one,
    // or one under another class, is replaced by a new one.
    if (!driverKey || driverKey->rfind(classGuid + "\\", 0) != 0) {
        std::string classPath = std::string(kClassKey) + "\\" + classGuid;
        std::set<std::string> taken;
        for (const auto& name : registry.subkeyNames(classPath)) taken.insert(name);
        unsigned index = 0;
        while (taken.count(fmt::format("{:04}", index)) != 0) ++index;
        driverKey = fmt::format("{}\\{:04}", classGuid, index);
        registry.setString(path, "Driver", *driverKey);
    }
    std::string driverPath = driverKeyPath(*driverKey);
    // Created even when the key was reused, so a recorded driver key whose subkey is gone gets it
    // back.
    registry.createKey(driverPath);
    registry.setString(driverPath, "MatchingDeviceId", binding.id);
    if (!node.identity.description.empty()) registry.setString(driverPath, "DriverDesc", node.identity.description);
    return *driverKey;
}

void writeDisabled(const DeviceNode& node, bool disabled) {
    // Writing 0 clears every config flag, not only the disabled one.
    km::world().registry().setDword(deviceKeyPath(node.instanceId), "ConfigFlags",
                                    disabled ? CONFIGFLAG_DISABLED : 0);
}

void writeServiceKey(const std::string& service) {
    km::Registry& registry = km::world().registry();
    std::string path = std::string(kServicesKey) + "\\" + service;
    registry.setDword(path, "Type", 1);  // kernel driver
    registry.setDword(path, "Start", 3);  // on demand
    registry.setDword(path, "ErrorControl", 1);
    registry.setString(path, "ImagePath", "\\SystemRoot\\System32\\drivers\\" + service + ".sys", REG_EXPAND_SZ);
}

}  // namespace pnp
