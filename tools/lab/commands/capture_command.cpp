// capture: the USB traffic of a session (the machine starting with the
// plugged devices) written to a pcap file for Wireshark or tshark.
#include <fmt/format.h>

#include "tools/lab/commands/command.h"

namespace lab {

Command addCaptureCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("capture", "write the USB capture of the machine's start to a pcap file");
    auto file = std::make_shared<std::filesystem::path>();
    app->add_option("file", *file, "the pcap file")->required();
    return Command{app, [&options, file](CommandOutput& output) {
                       LabOptions capturing = options;
                       capturing.capture = *file;
                       LabSession session(capturing, "capture");
                       const std::size_t records = session.captured();
                       output.text() << fmt::format("captured {} USB records of {} device(s) to {}\n", records,
                                                    session.devices().size(), file->string());
                       output.result()["capture"] = file->string();
                       output.result()["records"] = records;
                       output.result()["devices"] = session.devices().size();
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
