#include "tools/lab/child_units.h"

#include <fmt/format.h>

#include "devices/fsim_controller.h"
#include "qzHidFsimBus/children/child_descriptors.h"

namespace lab {
namespace {

struct UnitName {
    ULONG childType;
    const char* name;
};
constexpr UnitName kUnitNames[] = {
    {2, "yoke"}, {3, "quadrant 1&2"}, {4, "quadrant 3&4"}, {7, "pilot sidestick"}, {9, "copilot sidestick"},
    {10, "pilot quadrant"}, {11, "copilot quadrant"},
};

// The product ID of a hardware ID "USB\VID_xxxx&PID_xxxx".
std::optional<USHORT> productOf(const std::string& hardwareId) {
    const std::size_t at = hardwareId.find("PID_");
    if (at == std::string::npos || at + 8 > hardwareId.size()) return std::nullopt;
    try {
        return USHORT(std::stoul(hardwareId.substr(at + 4, 4), nullptr, 16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<devices::FsimController> compositeModel(const PluggedDevice& device) {
    return std::dynamic_pointer_cast<devices::FsimController>(device.usbModel());
}

std::vector<ChildUnit> childUnits(LabSession& session, const PluggedDevice& device) {
    std::vector<ChildUnit> units;
    if (!device.port) return units;
    pnp::Manager& pnp = session.machine().pnp();
    const auto parent = pnp.node(device.port->instanceId());
    if (!parent) return units;
    for (const std::string& id : parent->childIds) {
        const auto node = pnp.node(id);
        if (!node || node->hardwareIds.empty()) continue;
        ChildUnit unit;
        unit.instanceId = node->instanceId;
        unit.identifier = node->instanceId.substr(node->instanceId.rfind('\\') + 1);
        unit.hardwareId = node->hardwareIds.front();
        unit.description = node->description;
        unit.state = pnp::toString(node->state);
        unit.productId = productOf(node->hardwareIds.front()).value_or(0);
        unit.started = node->state == pnp::NodeState::Started;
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
