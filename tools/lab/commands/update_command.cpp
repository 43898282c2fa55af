// update: a device's firmware from a file on the host, through the bulk
// driver's update request as an updater program sends it, with a progress
// bar and a final line with the result code and its meaning. Exit status 0
// when the device took the firmware, 2 when the update ran and failed
// (the result code says why), 1 when it could not be run at all.
#include <fmt/format.h>

#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/commands/update_report.h"
#include "tools/lab/host_file.h"
#include "tools/lab/lab_error.h"

namespace lab {

Command addUpdateCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("update", "update a device's firmware from a file, with a progress bar");
    struct Arguments {
        std::string device;
        std::filesystem::path file;
    };
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the device's number or serial number")->required();
    app->add_option("file", arguments->file, "the firmware file")->required();
    return Command{app, [&options, arguments](CommandOutput& output) {
        const std::vector<UCHAR> file = readHostFile(arguments->file);
        LabSession session(options, "update");
        PluggedDevice& device = session.findBulk(arguments->device, "update");
        const std::string name = arguments->file.filename().string();
        output.text() << fmt::format("updating {}\n  with {} ({} bytes) as C:\\{}\n", deviceSummaryLine(session, device),
                                     arguments->file.string(), file.size(), machineFileName(name));
        const DeviceVersions before = deviceVersions(device);
        const UpdateRun run = updateWithProgress(session, device, file, name, output);
        nlohmann::json result = reportUpdate(run, before, deviceVersions(device), output);
        result["file"] = arguments->file.string();
        output.result()["update"] = std::move(result);
        output.result()["device"] = deviceSummaryJson(session, device);
        reportCapture(session, output);
        session.save();
        return output.finish(run.succeeded() ? 0 : 2);
    }};
}

}  // namespace lab
