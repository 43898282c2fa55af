// fsim-campaign: the campaign (a machine full of devices driven at random,
// seeded) or, with --sweep, the fault sweep (every allocation site and
// device request of the update, sector and module paths failed once, in
// turn). Exit status 0 when nothing was found, 1 when something was, 2 for
// a bad command line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>

#include "tools/campaign/campaign_run.h"
#include "tools/campaign/fault_sweep.h"

namespace {

// A non-empty FSIM_SEED wins; with base 0, strtoull reads decimal, 0x hexadecimal or leading-zero
// octal. Otherwise a fresh random seed is used, which is printed so the run can be repeated.
std::uint64_t defaultSeed() {
    if (const char* text = std::getenv("FSIM_SEED"); text != nullptr && *text != 0) {
        return std::strtoull(text, nullptr, 0);
    }
    return std::random_device()();
}

// The seed is printed and flushed before the run, so a run that crashes still shows how to repeat
// it. The exit status is 0 only when the report has no findings.
int runCampaign(const campaign::CampaignOptions& options) {
    std::cout << fmt::format("campaign: seed {}, {} cycles (FSIM_SEED={} or --seed {} repeats it)\n", options.seed,
                             options.cycles, options.seed, options.seed)
              << std::flush;
    const campaign::CampaignReport report = campaign::runCampaign(options, std::cout);
    std::cout << fmt::format("cycles {}, virtual time {:.3f} s, wall {:.2f} s\n", report.cyclesRun,
                             std::chrono::duration<double>(report.virtualTime).count(), report.wallSeconds);
    for (const auto& [what, times] : report.actions) std::cout << fmt::format("  {:<36} {}\n", what, times);
    std::cout << fmt::format("writes reported done and found on their devices: {}; reported not done: {}\n",
                             report.writesChecked, report.writesNotDone);
    for (const std::string& finding : report.findings) std::cout << "FOUND: " << finding << "\n";
    std::cout << (report.findings.empty() ? "nothing found\n" : fmt::format("{} findings\n", report.findings.size()));
    return report.findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Drives a simulated machine full of the package's devices at random (or, with --sweep, fails "
                 "each allocation and device request of the update, sector and module paths in turn)");
    campaign::CampaignOptions options;
    std::optional<std::uint64_t> seed;
    bool sweep = false;
    campaign::SweepOptions sweepOptions;
    app.add_option("--seed", seed, "the seed (default: FSIM_SEED, else a random one, printed)");
    app.add_option("--cycles", options.cycles, "campaign cycles (default 20)");
    app.add_flag("--verbose", options.verbose, "a line per cycle");
    app.add_flag("--sweep", sweep, "the fault sweep instead of the campaign");
    app.add_option("--stride", sweepOptions.stride, "sweep: fail every n-th site only (1: all of them)");
    app.add_option("--path", sweepOptions.paths, "sweep: only these paths (sector, module, classic-update, "
                                                 "second-family-update, module-update)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help text or the parse error; help exits with 0, and every other
        // parse error becomes status 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // Precedence is --seed, then FSIM_SEED, then a random seed.
    options.seed = seed.value_or(defaultSeed());
    if (sweep) {
        // The sweep uses the same seed; --cycles and --verbose do not affect it, and --stride and
        // --path do not affect the campaign.
        sweepOptions.seed = options.seed;
        return campaign::runFaultSweep(sweepOptions, std::cout);
    }
    return runCampaign(options);
}
