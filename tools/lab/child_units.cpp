/*
 * Lists a composite controller's child units by walking the Plug and Play node of the device's
 * port. For each child with a hardware ID, it reads the product ID from that ID and matches it
 * against the bus driver's child layouts to get the report length and a unit name. The quadrant
 * helpers work on the emulated controller's status bytes instead. setQuadrantConnected writes a
 * byte, then sendTopologyPackets pushes enough packets through the machine for the driver to act
 * on it, so a caller changes the topology with the two in that order and reads childUnits
 * afterwards. The text and JSON forms both print the same ChildUnit list.
 */
#include "tools/lab/child_units.h"

#include <fmt/format.h>

#include "devices/fsim_controller.h"
#include "qzHidFsimBus/children/child_descriptors.h"

namespace lab {
namespace {

// Pairs a bus driver child type with the name the lab prints; a type missing from the table leaves
// ChildUnit::unit empty.
struct UnitName {
    ULONG childType;
    const char* name;
};
constexpr UnitName kUnitNames[] = {
    {2, "yoke"}, {3, "quadrant 1&2"}, {4, "quadrant 3&4"}, {7, "pilot sidestick"}, {9, "copilot sidestick"},
    {10, "pilot quadrant"}, {11, "copilot quadrant"},
};

// Status byte offsets of the yoke's two quadrant connectors, indexed by connector number minus
// one, as are the values in kYokeConnected.
constexpr std::size_t kYokeConnectors[] = {16, 32};
// The sidestick's one quadrant connector has this single status byte.
constexpr std::size_t kSidestickStatus = 13;
// Connected: connector 1 says so in its connected bit, connector 2 in its
// state field (1), which is what the driver looks at for each.
constexpr UCHAR kYokeConnected[] = {0x01, 0x03};
constexpr UCHAR kSidestickConnected = 0x04;  // field A = 2
// Packets after a change: one remembered, one for each connector.
constexpr int kTopologyPackets = 3;

// The product ID of a hardware ID "USB\VID_xxxx&PID_xxxx".
std::optional<USHORT> productOf(const std::string& hardwareId) {
    // "PID_" plus four digits is eight characters from `at`, so an ID whose tail is shorter gives
    // no product.
    const std::size_t at = hardwareId.find("PID_");
    if (at == std::string::npos || at + 8 > hardwareId.size()) return std::nullopt;
    // stoul reads only the leading hexadecimal digits, so "12G4" gives 0x12; only a tail with no
    // leading digit throws and gives none.
    try {
        return USHORT(std::stoul(hardwareId.substr(at + 4, 4), nullptr, 16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<devices::FsimController> compositeModel(const PluggedDevice& device) {
    // Null when the device's USB model is any other kind.
    return std::dynamic_pointer_cast<devices::FsimController>(device.usbModel());
}

std::size_t quadrantConnectors(const devices::FsimController& model) {
    return model.product() == devices::FsimProduct::Yoke ? 2 : 1;
}

void setQuadrantConnected(devices::FsimController& model, std::size_t connector, bool connected) {
    if (model.product() == devices::FsimProduct::Yoke) {
        // Any connector other than 2, including 0 or 3, selects the first connector.
        const std::size_t at = connector == 2 ? 1 : 0;
        // Pulling writes 0x00 over the whole byte, not just the connected bit.
        model.setStatusByte(kYokeConnectors[at], connected ? kYokeConnected[at] : 0x00);
    } else {
        // The sidestick has one connector, so `connector` is not looked at here.
        model.setStatusByte(kSidestickStatus, connected ? kSidestickConnected : 0x00);
    }
}

void sendTopologyPackets(LabSession& session, devices::FsimController& model) {
    // The machine settles after each packet, so the driver has handled one before the next
    // arrives.
    for (int i = 0; i < kTopologyPackets; ++i) {
        model.sendPacket();
        session.machine().settle();
    }
}

std::vector<ChildUnit> childUnits(LabSession& session, const PluggedDevice& device) {
    std::vector<ChildUnit> units;
    // A device with no port has no node and so no children.
    if (!device.port) return units;
    pnp::Manager& pnp = session.machine().pnp();
    const auto parent = pnp.node(device.port->instanceId());
    if (!parent) return units;
    for (const std::string& id : parent->childIds) {
        const auto node = pnp.node(id);
        if (!node || node->hardwareIds.empty()) continue;
        ChildUnit unit;
        unit.instanceId = node->instanceId;
        // Without a backslash, rfind gives npos, npos + 1 wraps to 0, and the whole instance ID is
        // used.
        unit.identifier = node->instanceId.substr(node->instanceId.rfind('\\') + 1);
        unit.hardwareId = node->hardwareIds.front();
        unit.description = node->description;
        unit.state = pnp::toString(node->state);
        // A hardware ID without a readable product gives 0.
        unit.productId = productOf(node->hardwareIds.front()).value_or(0);
        unit.started = node->state == pnp::NodeState::Started;
        // Scans child types 0 to 15. Each layout whose product matches overwrites reportLength and
        // unit, so when several types share a product the highest one wins. A product with no
        // layout keeps length 0 and an empty unit.
        for (ULONG type = 0; type < 16; ++type) {
            const fsimbus::ChildUnitLayout* layout = fsimbus::FindChildUnitLayout(type);
            if (layout == nullptr || layout->productId != unit.productId) continue;
            unit.reportLength = layout->reportLength;
            for (const UnitName& name : kUnitNames) {
                if (name.childType == type) unit.unit = name.name;
            }
        }
        units.push_back(std::move(unit));
    }
    return units;
}

std::optional<ChildUnit> findChildUnit(LabSession& session, const PluggedDevice& device, USHORT productId) {
    for (ChildUnit& unit : childUnits(session, device)) {
        // The first unit in the parent's child order wins when product IDs repeat.
        if (unit.productId == productId) return unit;
    }
    return std::nullopt;
}

std::string childUnitsText(const std::vector<ChildUnit>& units) {
    if (units.empty()) return "  no units\n";
    std::string text;
    for (const ChildUnit& unit : units) {
        text += fmt::format("  unit {}, product 0x{:04X}, {}-byte input reports, child {}, \"{}\", {}\n",
                            unit.unit.empty() ? "(unknown)" : unit.unit, unit.productId, unit.reportLength,
                            unit.identifier, unit.description, unit.state);
    }
    return text;
}

nlohmann::json childUnitsJson(const std::vector<ChildUnit>& units) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChildUnit& unit : units) {
        // Unlike the text form, an unknown unit stays an empty string here rather than
        // "(unknown)".
        list.push_back({{"unit", unit.unit},
                        {"productId", unit.productId},
                        {"inputReportLength", unit.reportLength},
                        {"started", unit.started},
                        {"identifier", unit.identifier},
                        {"hardwareId", unit.hardwareId},
                        {"description", unit.description},
                        {"state", unit.state},
                        {"instanceId", unit.instanceId}});
    }
    return list;
}

}  // namespace lab
