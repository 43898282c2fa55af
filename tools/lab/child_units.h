// The units of a composite flight controller as the bus driver presents
// them: each child device of its node with its product ID, the unit it is
// and the length of its input reports. `show` and `quadrant` list them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/lab/lab_session.h"

namespace devices {
class FsimController;
}

namespace lab {

struct ChildUnit {
    std::string instanceId;
    std::string identifier;  // the last part of the instance ID: the child's number
    std::string hardwareId;
    std::string description;
    std::string state;  // the node's Plug and Play state
    USHORT productId = 0;
    std::string unit;        // "yoke", "quadrant 1&2", ...; empty for a product the bus driver does not make
    ULONG reportLength = 0;  // input report 1 with its ID byte
    bool started = false;
};

// The emulated composite controller of a plugged device; null for any other kind.
std::shared_ptr<devices::FsimController> compositeModel(const PluggedDevice& device);

std::vector<ChildUnit> childUnits(LabSession& session, const PluggedDevice& device);
// The unit with this product ID; none when it is not there.
std::optional<ChildUnit> findChildUnit(LabSession& session, const PluggedDevice& device, USHORT productId);

// A composite controller's quadrant connectors: the yoke has two (the
// second quadrant hangs off the first), a sidestick one.
std::size_t quadrantConnectors(const devices::FsimController& model);
// Connects (or pulls) the quadrant on `connector` (1 or 2) in the emulated
// controller's status bytes; the driver learns of it from the next packets.
void setQuadrantConnected(devices::FsimController& model, std::size_t connector, bool connected);
// Sends the packets the bus driver needs to act on the status bytes (the
// first packet a freshly prepared driver sees is only remembered), letting
// the machine settle after each.
void sendTopologyPackets(LabSession& session, devices::FsimController& model);

// "  unit yoke, product 0x0409, 16-byte input reports, child 01, "name", Started" lines.
std::string childUnitsText(const std::vector<ChildUnit>& units);
nlohmann::json childUnitsJson(const std::vector<ChildUnit>& units);

}  // namespace lab
