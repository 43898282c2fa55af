// selfcheck: the check that the simulated machine works on this host.
#include <random>
#include <sstream>

#include "tools/lab/commands/command.h"
#include "tools/lab/self_check.h"

namespace lab {

// The handler captures options by reference, so the LabOptions object must outlive the command's
// run.
Command addSelfCheckCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand(
        "selfcheck", "check the simulated machine: threads, timers, registry, event log, files, a USB device");
    return Command{app, [&options](CommandOutput& output) {
                       std::error_code error;
                       // This error_code overload of create_directories does not throw, and the
                       // result in error is not checked, so the check runs on with the registry
                       // path either way.
                       std::filesystem::create_directories(options.stateFolder, error);
                       // Its own registry file: the check counts its runs there,
                       // apart from the lab's machine.
                       const auto registryFile = options.stateFolder / "selfcheck-registry.json";
                       const auto capture =
                           options.capture.empty() ? std::filesystem::path("fsim-lab-capture.pcap") : options.capture;
                       // Without a seed option, a fresh value is drawn from std::random_device. It
                       // goes into the result, so a run can be repeated with the same seed.
                       const std::uint64_t seed = options.seed.value_or(std::random_device{}());
                       std::ostringstream lines;
                       // The report is gathered in a string buffer first, so the same lines can go
                       // both to the text output and, one per element, into the JSON "report"
                       // array.
                       const bool passed = runSelfCheck(lines, seed, registryFile, capture);
                       output.text() << lines.str();
                       output.result()["passed"] = passed;
                       output.result()["seed"] = seed;
                       output.result()["capture"] = capture.string();
                       nlohmann::json report = nlohmann::json::array();
                       std::istringstream in(lines.str());
                       // getline drops each newline, and an empty report gives an empty array.
                       for (std::string line; std::getline(in, line);) report.push_back(line);
                       output.result()["report"] = report;
                       // The exit status is 0 when the check passed and 1 when it did not.
                       return output.finish(passed ? 0 : 1);
                   }};
}

}  // namespace lab
