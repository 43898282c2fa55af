// demo: one firmware update as an updater program drives it, on an emulated
// classic controller, an emulated second-family controller and the display
// module of an emulated module controller, on a fresh machine: the devices plugged and started by the bulk driver, each one's
// update with its progress, the events it caused and its result, where the
// USB capture went, and how much virtual time it all took. The machine
// lives in a temporary folder and is gone afterwards; the person's own
// state folder is not touched.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/commands/update_report.h"
#include "tools/lab/demo_firmware.h"
#include "tools/lab/install_road.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

constexpr const char* kDefaultCapture = "fsim-lab-demo.pcap";
constexpr const char* kClassicProduct = "1";

// A folder of its own for the demo's machine, removed however the demo ends.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fsim-lab-demo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw LabError("the demo's temporary folder cannot be made");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

Command addDemoCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand(
        "demo",
        "update the firmware of a classic and a second-family controller and of a display module on a fresh machine, "
        "and show it");
    return Command{app, [&options](CommandOutput& output) {
        const TemporaryFolder folder;
        LabOptions demo = options;
        demo.stateFolder = folder.path() / "state";
        if (demo.capture.empty()) demo.capture = kDefaultCapture;
        std::ostream& out = output.text();
        bool allSucceeded = true;
        {
            LabSession session(demo, "demo");
            out << "A fresh simulated machine with the bulk driver installed.\n\n";

            nlohmann::json updates = nlohmann::json::array();
            const std::string products[] = {kClassicProduct, std::to_string(kDemoSecondFamilyCode),
                                            std::to_string(kDemoModuleCode)};
            for (const std::string& product : products) {
                const ProductChoice choice = resolveProduct(product);
                PluggedDevice& device = session.plug(choice, std::nullopt);
                // A module controller's update goes to its display module.
                const std::string what = device.record.productCode == kDemoModuleCode
                                             ? std::string("display module")
                                             : fmt::format("{} controller", toString(familyOf(*choice.facts)));
                out << fmt::format("== {}: plugged {}\n", what, deviceSummaryLine(session, device));
                const std::vector<UCHAR> file = demoFirmwareFor(device);
                const std::string name = fmt::format("demo-code{}.fw", device.record.productCode);
                out << fmt::format("   the updater sends the update request naming C:\\{} ({} bytes)\n", name, file.size());
                const DeviceVersions before = deviceVersions(device);
                const UpdateRun run = updateWithProgress(session, device, file, name, output);
                nlohmann::json result = reportUpdate(run, before, deviceVersions(device), output);
                result["device"] = deviceSummaryJson(session, device);
                updates.push_back(std::move(result));
                allSucceeded = allSucceeded && run.succeeded();
                out << "\n";
            }
            const std::size_t records = session.captured();
            const sim::Duration total = session.machine().now();
            out << fmt::format("{} USB records captured to {} (open it with Wireshark or tshark)\n", records,
                               demo.capture.string());
            out << fmt::format("{:.3f} s of virtual time in all; the demo's machine is not kept\n", virtualSeconds(total));
            output.result()["updates"] = std::move(updates);
            output.result()["capture"] = {{"file", demo.capture.string()}, {"records", records}};
            output.result()["virtualNs"] = total.count();
        }  // one machine at a time
        out << "\n";
        LabOptions road = demo;
        road.stateFolder = folder.path() / "bare";
        const bool installed = runInstallRoad(road, output);
        return output.finish(allSucceeded && installed ? 0 : 2);
    }};
}

}  // namespace lab
