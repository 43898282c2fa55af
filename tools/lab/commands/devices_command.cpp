// devices: the controllers plugged into the machine.
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"

namespace lab {

Command addDevicesCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("devices", "list the plugged devices");
    return Command{app, [&options](CommandOutput& output) {
                       LabSession session(options, "devices");
                       nlohmann::json list = nlohmann::json::array();
                       for (const PluggedDevice& device : session.devices()) {
                           output.text() << deviceSummaryLine(session, device) << "\n";
                           list.push_back(deviceSummaryJson(session, device));
                       }
                       if (session.devices().empty()) output.text() << "no devices are plugged\n";
                       output.result()["devices"] = std::move(list);
                       reportCapture(session, output);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
