// What `show` adds for a composite flight controller: the bus driver's
// records of the parent read through its control codes (the capability
// record's main fields, the device-ID record, the statistics block) and the
// parent's children.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

void showBusParent(LabSession& session, const PluggedDevice& device, CommandOutput& output);

// One child of a parent as Plug and Play knows it: its instance ID (whose
// last part is the child identifier), hardware ID and the product ID in it,
// its text and state.
struct BusChild {
    std::string instanceId;
    std::string identifier;
    std::string hardwareId;
    USHORT productId = 0;
    std::string description;
    std::string state;
};

std::vector<BusChild> busChildren(LabSession& session, const PluggedDevice& device);
// A line a child, and the JSON array "children".
void printBusChildren(std::ostream& out, nlohmann::json& result, const std::vector<BusChild>& children);

}  // namespace lab
