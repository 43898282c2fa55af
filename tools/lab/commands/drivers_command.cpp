// drivers: the driver packages installed on the machine, with their
// versions, and the install helper's runs of this command's machine.
#include <fmt/format.h>

#include "platform/win32/driver_store.h"
#include "tools/lab/user_mode.h"
#include "tools/lab/commands/command.h"

namespace lab {

// Lists the driver store's packages, each as its INF name padded to 28 columns and then its
// version; the JSON holds the same pairs.
Command addDriversCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("drivers", "list the driver packages installed and their versions");
    return Command{app, [&options](CommandOutput& output) {
                       LabSession session(options, "drivers");
                       nlohmann::json list = nlohmann::json::array();
                       const std::vector<win32::InstalledPackage> installed =
                           session.userMode().system().driverStore().installed();
                       // Printing and the JSON list happen in one pass, so both are in the store's
                       // order.
                       for (const win32::InstalledPackage& each : installed) {
                           output.text() << fmt::format("{:<28} {}\n", each.infName, each.version);
                           list.push_back({{"inf", each.infName}, {"version", each.version}});
                       }
                       // An empty store prints a note but is not a failure, and the exit status is
                       // still 0.
                       if (installed.empty()) output.text() << "no driver package is installed\n";
                       // "bare" records whether this machine was made without the driver
                       // installed.
                       output.result()["bare"] = session.bare();
                       output.result()["packages"] = std::move(list);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
