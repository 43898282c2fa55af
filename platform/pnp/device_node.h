// One node of the device tree: a device as the PnP manager knows it, with the
// PDO its bus reported, what it reported about itself, the drivers bound to
// it and where it stands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pnp/device_queries.h"
#include "platform/pnp/driver_database.h"

namespace pnp {

class Operation;

enum class NodeState {
    NoDriver,         // no binding matched and the device may not run raw: it stays without a driver
    Started,          // its stack is built and started
    Stopped,          // stopped for a rebalance, about to start again
    Failed,           // loading, AddDevice or start failed; the stack was removed
    Disabled,         // removed on request; the PDO stays
    SurpriseRemoved,  // gone from its bus; removal waits for its handles and children
};
const char* toString(NodeState state);

struct DeviceNode {
    std::string instanceId;
    DeviceIdentity identity;
    PDEVICE_OBJECT pdo = nullptr;  // the manager holds a reference while the node lives
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    int depth = 0;

    NodeState state = NodeState::NoDriver;
    NTSTATUS problem = STATUS_SUCCESS;  // why the device is not started
    std::optional<Binding> binding;
    std::string driverKey;                   // "{class GUID}\0000", once bound
    std::vector<std::string> stackServices;  // services whose AddDevice ran for the current stack
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;

    // A device reported with this node's instance ID while this one still
    // waited for its removal: the parent is enumerated again once it is gone.
    bool enumerateParentWhenGone = false;
    // Unplug requests that finish when the node is gone.
    std::vector<std::shared_ptr<Operation>> removalWaiters;
};

// A copy of a node's state for tests and tools.
struct NodeInfo {
    std::string instanceId;
    std::string parentId;
    std::vector<std::string> childIds;
    NodeState state = NodeState::NoDriver;
    NTSTATUS problem = STATUS_SUCCESS;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    std::string service;  // empty without a driver
    std::vector<std::string> lowerFilters;
    std::vector<std::string> upperFilters;
    std::string driverKey;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
};

}  // namespace pnp
