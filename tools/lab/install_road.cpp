/*
 * Runs the install walkthrough on a fresh bare session with capture turned off. It installs and
 * starts the service program, then plugs HID controller 0x0405 and the catalogue's first DFU
 * bootloader one after the other. For each device it prints the helper launches the shell recorded
 * since the plug and the driver stack now on the device's node, and adds both to the JSON result.
 * Finally it lists the installed driver packages; the return is false when either device's text is
 * "no driver".
 */
#include "tools/lab/install_road.h"

#include <fmt/format.h>

#include "devices/dfuse_products.h"
#include "platform/machine/machine.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/shell_api.h"
#include "tools/lab/user_mode.h"
#include "tools/lab/emulated_products.h"

namespace lab {
namespace {

// The node's driver stack in words, for the device on `port`.
std::string driverOf(LabSession& session, const PluggedDevice& device) {
    // "gone" when the device has no port or its port no longer has a PDO.
    if (!device.port || device.port->pdo() == nullptr) return "gone";
    // Nodes are searched for the one owning this PDO; the text is the service followed by each
    // lower filter, e.g. "svc over filterA".
    for (const std::string& id : session.machine().pnp().instanceIds()) {
        std::optional<pnp::NodeInfo> node = session.machine().pnp().node(id);
        if (!node || node->pdo != device.port->pdo()) continue;
        std::string text = node->service.empty() ? "no driver" : node->service;
        for (const std::string& filter : node->lowerFilters) text += " over " + filter;
        return text;
    }
    return "no node";
}

}  // namespace

bool runInstallRoad(const LabOptions& options, CommandOutput& output) {
    std::ostream& out = output.text();
    // A copy, so the caller's options keep their bare and capture settings.
    LabOptions bare = options;
    bare.bare = true;
    bare.capture.clear();
    LabSession session(bare, "demo");
    out << "== install road: a machine without the HID filter, the bus driver and the DFU driver\n";
    win32::System& system = session.userMode().system();
    session.userMode().runServiceProgram({"-install"});
    session.userMode().runServiceProgram({"-start"});
    session.machine().settle();
    out << "   the Hotas service installed and started\n";

    bool allBound = true;
    nlohmann::json road = nlohmann::json::array();
    const devices::DfuSeProduct& dfuProduct = devices::DfuSeProducts().front();
    for (int step = 0; step < 2; ++step) {
        // The launch count before the plug, so only helper runs started by this device are printed
        // and counted.
        const std::size_t launchesBefore = system.shell().launches().size();
        const sim::Time plugged = session.machine().now();
        PluggedDevice& device =
            step == 0 ? session.plug(resolveProduct("hid:0x0405"), std::nullopt) : session.plugDfuChip(dfuProduct.name);
        session.machine().settle();
        const std::string what = step == 0 ? "HID controller 0x0405" : "DFU bootloader " + dfuProduct.name;
        out << fmt::format("   plugged the {} at {:.3f} s\n", what, std::chrono::duration<double>(plugged).count());
        std::vector<win32::LaunchRecord> launches = system.shell().launches();
        for (std::size_t i = launchesBefore; i < launches.size(); ++i) {
            out << fmt::format("   {:.3f} s  the service starts the helper: {}\n",
                               std::chrono::duration<double>(launches[i].time).count(), launches[i].parameters);
        }
        const std::string driver = driverOf(session, device);
        out << fmt::format("   its driver now: {}\n", driver);
        // Only the text "no driver" clears the flag; "gone" and "no node" leave it as it was.
        allBound = allBound && driver != "no driver";
        road.push_back({{"device", what}, {"driver", driver}, {"helperRuns", launches.size() - launchesBefore}});
    }
    out << "   driver packages installed:\n";
    for (const win32::InstalledPackage& each : system.driverStore().installed()) {
        out << fmt::format("     {:<28} {}\n", each.infName, each.version);
    }
    output.result()["installRoad"] = std::move(road);
    return allBound;
}

}  // namespace lab
