// devices: the controllers plugged into the machine, as the tree of host
// controllers, hubs and ports they hang in.
#include <fmt/format.h>

#include <map>

#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"

namespace lab {
namespace {

// What is on each taken port, by controller and the ports from its root hub.
struct Tree {
    // Both maps are keyed by (controller number, port path from the root hub), the same key
    // printPorts builds. For example, {1, {2, 3}} is port 3 of the hub on root port 2 of
    // controller 1.
    std::map<std::pair<unsigned, std::vector<USHORT>>, const PluggedDevice*> devices;
    std::map<std::pair<unsigned, std::vector<USHORT>>, const PluggedHub*> hubs;
};

// The ports of one hub (or the root hub: `path` empty) and what hangs below
// them, one line a taken port, indented by tier.
void printPorts(LabSession& session, const Tree& tree, unsigned controller, const std::vector<USHORT>& path,
                USHORT ports, std::ostream& out) {
    // Two spaces per tier: the root hub's ports are indented by 2, the ports of a hub on a root
    // port by 4.
    const std::string indent(2 * (path.size() + 1), ' ');
    // One path vector is reused, and its last element is set to each port in turn before the
    // lookups.
    std::vector<USHORT> at = path;
    at.push_back(0);
    for (USHORT port = 1; port <= ports; ++port) {
        at.back() = port;
        // A port is looked up as a device first and as a hub only if no device is there, and an
        // empty port prints nothing.
        if (auto device = tree.devices.find({controller, at}); device != tree.devices.end()) {
            out << indent << deviceSummaryLine(session, *device->second) << "\n";
        } else if (auto hub = tree.hubs.find({controller, at}); hub != tree.hubs.end()) {
            out << indent << hubSummaryLine(*hub->second) << "\n";
            // Recurses with the hub's own path and port count, so hubs chained below hubs print at
            // growing indents.
            printPorts(session, tree, controller, at, hub->second->record.ports, out);
        }
    }
}

}  // namespace

Command addDevicesCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("devices", "list the plugged devices: host controllers, hubs and devices");
    return Command{app, [&options](CommandOutput& output) {
                       LabSession session(options, "devices");
                       Tree tree;
                       nlohmann::json list = nlohmann::json::array();
                       // Every device and hub is indexed into the tree and added to the JSON
                       // before any printing, so printPorts can find anything below any port.
                       for (const PluggedDevice& device : session.devices()) {
                           tree.devices[{device.record.placement.controller, device.record.placement.ports()}] = &device;
                           list.push_back(deviceSummaryJson(session, device));
                       }
                       nlohmann::json hubs = nlohmann::json::array();
                       for (const PluggedHub& hub : session.hubs()) {
                           tree.hubs[{hub.record.placement.controller, hub.record.placement.ports()}] = &hub;
                           hubs.push_back(hubSummaryJson(hub));
                       }
                       nlohmann::json controllers = nlohmann::json::array();
                       // With nothing plugged, no host controller is printed and "controllers"
                       // stays an empty array.
                       if (session.devices().empty() && session.hubs().empty()) {
                           output.text() << "no devices are plugged\n";
                       } else {
                           // Controllers are numbered from 1, the number the placements'
                           // controller field is matched against.
                           for (unsigned number = 1; number <= session.controllers(); ++number) {
                               usb::HostController& controller = session.controller(number);
                               const std::size_t used = controller.addressesInUse();
                               output.text() << fmt::format(
                                   "host controller {} (PCI {}:{}.{}), {} of {} addresses in use\n", number,
                                   controller.pciBus(), controller.pciDevice(), controller.pciFunction(), used,
                                   usb::HostController::kMaxAddress);
                               // An empty path starts the walk at the root hub's ports.
                               printPorts(session, tree, number, {}, controller.rootHub().ports(), output.text());
                               controllers.push_back({{"controller", number},
                                                      {"pci", fmt::format("{}:{}.{}", controller.pciBus(),
                                                                          controller.pciDevice(),
                                                                          controller.pciFunction())},
                                                      {"addressesInUse", used}});
                           }
                       }
                       output.result()["devices"] = std::move(list);
                       output.result()["hubs"] = std::move(hubs);
                       output.result()["controllers"] = std::move(controllers);
                       reportCapture(session, output);
                       // The state is saved after the listing even though nothing is changed, then
                       // the exit status is 0.
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
