// quadrant: a throttle quadrant connected to or pulled from a composite
// flight controller's connector, and the units the bus driver shows then:
//   quadrant N connect|pull 1|2
// The yoke has two connectors (the second quadrant hangs off the first),
// a sidestick one. The controller tells the driver in its next packets'
// status bytes; the first packet a freshly prepared driver sees is only
// remembered, so the lab sends a few. The connectors are kept in the state:
// the next run plugs the controller with its quadrants connected.
#include <fmt/format.h>

#include <algorithm>

#include "devices/fsim_controller.h"
#include "tools/lab/child_units.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

struct Arguments {
    std::string device;
    std::string action;
    std::string connector;
};

int runQuadrant(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    if (arguments.action != "connect" && arguments.action != "pull") {
        throw LabError(fmt::format("\"{}\" is not what a quadrant can do: \"connect\" or \"pull\"", arguments.action));
    }
    if (arguments.connector != "1" && arguments.connector != "2") {
        throw LabError(fmt::format("\"{}\" is not a connector: 1 or 2", arguments.connector));
    }
    const bool connect = arguments.action == "connect";
    const std::size_t connector = arguments.connector == "1" ? 0 : 1;
    LabSession session(options, "quadrant");
    PluggedDevice& device = session.find(arguments.device);
    const std::shared_ptr<devices::FsimController> model = compositeModel(device);
    if (!model) {
        throw LabError(fmt::format("device {} is not a composite flight controller: \"quadrant\" changes the "
                                   "connectors of a yoke or a sidestick",
                                   device.record.id));
    }
    if (connector + 1 > quadrantConnectors(*model)) {
        throw LabError(fmt::format("device {} is a sidestick: it has one quadrant connector (1)", device.record.id));
    }
    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    const std::vector<ChildUnit> before = childUnits(session, device);
    output.text() << "units before:\n" << childUnitsText(before);

    setQuadrantConnected(*model, connector + 1, connect);
    sendTopologyPackets(session, *model);
    // Kept in the device's record, so the next run plugs it with the
    // quadrant as it is now.
    std::vector<UCHAR>& kept = device.record.quadrants;
    const auto number = UCHAR(connector + 1);
    std::erase(kept, number);
    if (connect) kept.insert(std::upper_bound(kept.begin(), kept.end(), number), number);
    const std::vector<ChildUnit> after = childUnits(session, device);
    output.text() << fmt::format("quadrant {} on connector {}; units after:\n", connect ? "connected" : "pulled",
                                 arguments.connector)
                  << childUnitsText(after);
    output.result()["action"] = arguments.action;
    output.result()["connector"] = connector + 1;
    output.result()["unitsBefore"] = childUnitsJson(before);
    output.result()["units"] = childUnitsJson(after);
    reportCapture(session, output);
    session.save();
    return output.finish(0);
}

}  // namespace

Command addQuadrantCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("quadrant", "connect or pull a throttle quadrant of a composite flight controller");
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the device's number or serial number")->required();
    app->add_option("action", arguments->action, "connect or pull")->required();
    app->add_option("connector", arguments->connector, "1 or 2 (a sidestick has 1 only)")->required();
    return Command{app, [&options, arguments](CommandOutput& output) { return runQuadrant(*arguments, options, output); }};
}

}  // namespace lab
