// What the lab says about a plugged device in a line, and as JSON: its
// number, product, serial number, port, Plug and Play instance and state,
// driver and versions. `devices`, `plug`, `unplug` and `show` share it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/lab/lab_session.h"

namespace lab {

struct DeviceVersions {
    USHORT bootloader;
    USHORT firmware;
};
// The versions the device answers: the firmware version is read from the
// device's memory where the driver reads it (a classic device's flash, a
// second-family device's application area), where an update leaves the
// new one.
DeviceVersions deviceVersions(const PluggedDevice& device);

// Where the device is plugged: "controller", "ports" (from the root hub
// down) and its bus "address".
nlohmann::json placementJson(const PluggedDevice& device);

// A hub: its number, ports, placement and bus address.
nlohmann::json hubSummaryJson(const PluggedHub& hub);
std::string hubSummaryLine(const PluggedHub& hub);

nlohmann::json deviceSummaryJson(LabSession& session, const PluggedDevice& device);
std::string deviceSummaryLine(LabSession& session, const PluggedDevice& device);

}  // namespace lab
