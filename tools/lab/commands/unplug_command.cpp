// unplug: a device (or a hub nothing is plugged into) out of the machine
// and out of the state.
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"

namespace lab {

// A hub is looked up first, so a reference that names a hub unplugs the hub; only when no hub
// matches is a device looked up.
Command addUnplugCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("unplug", "pull a device out of the machine");
    auto reference = std::make_shared<std::string>();
    app->add_option("device", *reference, "the device's (or hub's) number or serial number")->required();
    return Command{app, [&options, reference](CommandOutput& output) {
                       LabSession session(options, "unplug");
                       if (const PluggedHub* hub = session.findHub(*reference)) {
                           output.result()["hub"] = hubSummaryJson(*hub);
                           // The summary line is built before the unplug, while the hub is still
                           // in the session.
                           const std::string line = hubSummaryLine(*hub);
                           session.unplug(hub->record.id);
                           output.text() << "unplugged " << line << "\n";
                           reportCapture(session, output);
                           session.save();
                           return output.finish(0);
                       }
                       PluggedDevice& device = session.find(*reference, true);
                       // The JSON and text summaries are taken before the device leaves the
                       // machine and the state.
                       output.result()["device"] = deviceSummaryJson(session, device);
                       output.text() << "unplugged " << deviceSummaryLine(session, device) << "\n";
                       session.unplug(device.record.id);
                       // The capture is reported and the state saved after the unplug, so both
                       // reflect the device being gone.
                       reportCapture(session, output);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
