/*
 * Runs each swept path once clean on a fresh fleet and turns the growth in pool attempts per tag,
 * IRP allocations asked and device requests submitted into a list of numbered sites. It then runs
 * the path again on a new fleet for each chosen site, with only that site armed to fail. Sweep
 * holds the options, the output stream and the running totals: sweepPath drives runOnce, which
 * builds the fleet, arms the site, runs the path's lambda, checks whether the armed failure was
 * reached and classifies the result. A MachineFindings object spans each run, so the fleet's
 * shutdown reports become that run's findings.
 */
#include "tools/campaign/fault_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "devices/fault_plan.h"
#include "devices/sector_storage_device.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/world.h"
#include "tools/campaign/campaign_fleet.h"
#include "tools/campaign/device_operations.h"
#include "tools/campaign/machine_findings.h"
#include "tools/lab/lab_error.h"

namespace campaign {
namespace {

// Fixed targets on every run keep the faulted runs making the same requests the clean run counted.
constexpr ULONG kSweptSector = 3;
constexpr UCHAR kSweptTag = 210;

// What one run of a path did: whether the caller was told the work is done,
// and whether what it was told holds.
struct PathResult {
    bool reportedDone = false;
    bool holds = true;  // when reported done: the work is on the device
    // Passed on from the outcome; printed when a faulted run is reported but not done.
    NTSTATUS status = STATUS_SUCCESS;
};

// The role picks which fleet device runOnce builds and hands to run; run must clear every fault
// before it verifies anything.
struct SweptPath {
    const char* name;
    Role role;
    std::function<PathResult(Fleet&, lab::PluggedDevice&)> run;
};

// Bytes step by 7 from the seed and wrap modulo 256: pattern(3, 0x31) gives 0x31, 0x38, 0x3F.
std::vector<UCHAR> pattern(std::size_t length, UCHAR seed) {
    std::vector<UCHAR> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = UCHAR(seed + i * 7);
    return bytes;
}

// Clears the pool faults, the IRP allocation setting and the device model's faults, so the
// verification and the machine's settle and shutdown run without the injected failure.
void clearEveryFault(Fleet& fleet, lab::PluggedDevice& device) {
    fleet.machine().kernel().pool().clearFaults();
    fleet.machine().kernel().io().failNthIrpAllocation(0);
    device.usbModel()->clearFaults();
}

// Built once on first call; these names are what --path and runFaultSweep's check accept, and the
// table order is the sweep order.
const std::vector<SweptPath>& sweptPaths() {
    static const std::vector<SweptPath> paths = {
        {"sector", Role::SectorStorage,
         [](Fleet& fleet, lab::PluggedDevice& device) {
             const std::vector<UCHAR> data = pattern(700, 0x31);
             const Outcome written = writeSector(fleet.session(), device, kSweptSector, data);
             const Outcome read = readSector(fleet.session(), device, kSweptSector, ULONG(data.size()));
             clearEveryFault(fleet, device);
             // Reported done only when the write and the read-back both were; the status is the
             // read's when the write was done, otherwise the write's.
             PathResult result{written.done && read.done, true, written.done ? read.status : written.status};
             if (written.done) {
                 // The held bytes come straight from the device model, so the check sends no
                 // request of its own.
                 auto model = std::dynamic_pointer_cast<devices::SectorStorageDevice>(device.model);
                 const std::vector<UCHAR> held = model->sector(USHORT(kSweptSector));
                 // The sector may hold more bytes than were written; only the written prefix has
                 // to match.
                 result.holds = held.size() >= data.size() && std::equal(data.begin(), data.end(), held.begin());
             }
             return result;
         }},
        {"module", Role::DisplayModule,
         [](Fleet& fleet, lab::PluggedDevice& device) {
             const std::vector<UCHAR> data = pattern(12, 0x52);
             const Outcome written = writeStoreTag(fleet.session(), device, kSweptTag, data);
             clearEveryFault(fleet, device);
             PathResult result{written.done, true, written.status};
             // The read-back follows clearEveryFault, so it is not part of the swept path; a
             // missing entry never equals data and counts as not held.
             if (written.done) result.holds = readStoreTag(fleet.session(), device, kSweptTag) == data;
             return result;
         }},
        {"classic-update", Role::Classic,
         [](Fleet& fleet, lab::PluggedDevice& device) {
             const Outcome outcome = updateFirmware(fleet.session(), device);
             clearEveryFault(fleet, device);
             // An update is judged only on being reported done; holds stays true.
             return PathResult{outcome.done, true, outcome.status};
         }},
        {"second-family-update", Role::SecondFamily,
         [](Fleet& fleet, lab::PluggedDevice& device) {
             const Outcome outcome = updateFirmware(fleet.session(), device);
             clearEveryFault(fleet, device);
             return PathResult{outcome.done, true, outcome.status};
         }},
        {"module-update", Role::DisplayModule,
         [](Fleet& fleet, lab::PluggedDevice& device) {
             const Outcome outcome = updateFirmware(fleet.session(), device);
             clearEveryFault(fleet, device);
             return PathResult{outcome.done, true, outcome.status};
         }},
    };
    return paths;
}

enum class SiteKind { Pool, Irp, DeviceRequest };

// A Pool site is the index-th attempt with its tag during the path; Irp and DeviceRequest sites
// count every IRP allocation or device request and leave tag at 0.
struct Site {
    SiteKind kind;
    ULONG tag;  // Pool
    std::uint64_t index;  // 1-based, among the path's sites of its kind (and tag)
};

// Renders the tag's four bytes, lowest first, printing each printable ASCII byte as itself and any
// other byte as '?'.
std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::string siteText(const Site& site) {
    switch (site.kind) {
        case SiteKind::Pool: return fmt::format("pool '{}' #{}", tagText(site.tag), site.index);
        case SiteKind::Irp: return fmt::format("IRP #{}", site.index);
        case SiteKind::DeviceRequest: return fmt::format("device request #{}", site.index);
    }
    return "?";
}

// Failed attempts count as well as successful ones, so a site index covers every allocation the
// path asked for with that tag.
std::uint64_t attempts(const km::TagCounters& counters) { return counters.allocations + counters.failures; }

class Sweep {
public:
    Sweep(const SweepOptions& options, std::ostream& out) : options_(options), out_(out) {}

    // Sweeps the selected paths in table order, prints the totals and returns 1 if any finding was
    // reported, else 0.
    int run() {
        const auto wallStart = std::chrono::steady_clock::now();
        for (const SweptPath& path : sweptPaths()) {
            // An empty selection sweeps every path.
            if (!options_.paths.empty() &&
                std::find(options_.paths.begin(), options_.paths.end(), path.name) == options_.paths.end()) {
                continue;
            }
            sweepPath(path);
        }
        out_ << fmt::format("sweep: {} sites failed, {} reported, {} recovered, {} not reached, {} findings, "
                            "wall {:.1f} s\n",
                            failed_, reported_, recovered_, notReached_, findings_,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
        return findings_ == 0 ? 0 : 1;
    }

private:
    struct Counted {
        std::map<ULONG, std::uint64_t> poolPerTag;
        std::uint64_t irps = 0;
        std::uint64_t deviceRequests = 0;
    };

    // Takes a snapshot of pool attempts per tag, IRP allocations asked and requests submitted to
    // this device's model; the difference between two snapshots gives one run's sites.
    static Counted countNow(Fleet& fleet, lab::PluggedDevice& device) {
        Counted counted;
        for (const auto& [tag, counters] : fleet.machine().kernel().pool().tagCounters()) {
            counted.poolPerTag[tag] = attempts(counters);
        }
        counted.irps = fleet.machine().kernel().io().irpAllocationsAsked();
        counted.deviceRequests = device.usbModel()->counters().submitted;
        return counted;
    }

    void sweepPath(const SweptPath& path) {
        // The clean run: the path works, and its sites are counted.
        std::vector<Site> sites;
        {
            const std::vector<std::string> findings = runOnce(path, nullptr, &sites);
            // A clean run with findings reports them and skips the path's sites.
            if (!findings.empty()) {
                for (const std::string& finding : findings) report(path, "clean run", finding);
                return;
            }
        }
        out_ << fmt::format("{}: {} sites\n", path.name, sites.size());
        // With stride 3 and 10 sites, sites 0, 3, 6 and 9 are failed; the max treats a stride of 0
        // as 1.
        for (std::size_t i = 0; i < sites.size(); i += std::max<std::uint64_t>(1, options_.stride)) {
            // Counts every faulted run, whether it produced findings or not.
            ++failed_;
            for (const std::string& line : runOnce(path, &sites[i], nullptr)) report(path, siteText(sites[i]), line);
        }
    }

    void report(const SweptPath& path, const std::string& site, const std::string& finding) {
        ++findings_;
        out_ << fmt::format("FOUND {} {}: {}\n", path.name, site, finding);
    }

    // One run of `path` on a fresh machine, with `site` failed (none: the
    // clean run, whose sites go to `counted`). Its findings.
    std::vector<std::string> runOnce(const SweptPath& path, const Site* site, std::vector<Site>* counted) {
        // Findings from the run itself and from the shutdown checks both end up here.
        std::vector<std::string> findings;
        // Installed before the fleet is built and taken only after it is destroyed, so this run's
        // shutdown reports land in this run's findings.
        MachineFindings machineFindings;
        std::string outcome;
        {
            // The fleet lives inside this block; leaving the block shuts the machine down before
            // the take below.
            ScratchFolder scratch("fsim-sweep");
            try {
                Fleet fleet(scratch.path(), options_.seed, {path.role});
                lab::PluggedDevice& device = *fleet.device(path.role);
                // Settling first keeps start-up allocations and requests out of the counts.
                fleet.machine().settle();
                // Taken before arming; the clean run counts its sites from here.
                const Counted before = countNow(fleet, device);
                std::uint64_t poolFailuresBefore = 0;
                std::uint64_t faultId = 0;
                if (site != nullptr) {
                    switch (site->kind) {
                        case SiteKind::Pool:
                            // The tag's failures so far; one more failure after the run shows the
                            // site was reached.
                            poolFailuresBefore = fleet.machine().kernel().pool().counters(site->tag).failures;
                            fleet.machine().kernel().pool().failNth(site->tag, site->index);
                            break;
                        case SiteKind::Irp: fleet.machine().kernel().io().failNthIrpAllocation(site->index); break;
                        case SiteKind::DeviceRequest:
                            // Stalls the index-th request of any kind made to the device.
                            faultId = device.usbModel()->addFault(devices::Match::any(), devices::Fault::stall(),
                                                                  devices::Occurrence::nth(site->index));
                            break;
                    }
                }
                // Taken after arming; this is the base for judging whether an IRP or device
                // request site was reached.
                const Counted beforeRun = countNow(fleet, device);
                bool reached = true;
                if (site != nullptr && site->kind == SiteKind::DeviceRequest) reached = false;
                PathResult result;
                {
                    // Device faults are cleared by the path once it ends;
                    // read whether this one was taken before that.
                    result = path.run(fleet, device);
                }
                // Irp and DeviceRequest sites count as reached when the path asked for at least as
                // many as the index: index 2 with three IRPs asked since arming is reached.
                if (site != nullptr) {
                    switch (site->kind) {
                        case SiteKind::Pool:
                            reached = fleet.machine().kernel().pool().counters(site->tag).failures > poolFailuresBefore;
                            break;
                        case SiteKind::Irp:
                            reached = fleet.machine().kernel().io().irpAllocationsAsked() - beforeRun.irps >= site->index;
                            break;
                        case SiteKind::DeviceRequest:
                            reached = device.usbModel()->counters().submitted - beforeRun.deviceRequests >= site->index;
                            break;
                    }
                }
                (void)faultId;
                // Lets pending work finish, so the clean run counts the allocations made by
                // completions and a late machine failure is seen below.
                fleet.machine().settle();
                if (site == nullptr) {
                    if (!result.reportedDone) {
                        findings.push_back(fmt::format("the clean run did not succeed (status 0x{:08X})",
                                                       ULONG(result.status)));
                    }
                    const Counted after = countNow(fleet, device);
                    // Each attempt with a tag beyond its earlier count is a site, numbered from 1:
                    // a tag at 4 before and 7 after gives sites 1 to 3.
                    for (const auto& [tag, total] : after.poolPerTag) {
                        const auto was = before.poolPerTag.find(tag);
                        const std::uint64_t earlier = was == before.poolPerTag.end() ? 0 : was->second;
                        for (std::uint64_t i = 1; i <= total - earlier; ++i) counted->push_back({SiteKind::Pool, tag, i});
                    }
                    for (std::uint64_t i = 1; i <= after.irps - before.irps; ++i) counted->push_back({SiteKind::Irp, 0, i});
                    for (std::uint64_t i = 1; i <= after.deviceRequests - before.deviceRequests; ++i) {
                        counted->push_back({SiteKind::DeviceRequest, 0, i});
                    }
                } else if (result.reportedDone && !result.holds) {
                    findings.push_back("reported done, but the work is not on the device");
                } else {
                    // Not reached takes precedence: a path that never got to the armed site says
                    // nothing about its handling.
                    outcome = !reached ? "not reached"
                              : result.reportedDone ? "recovered (done, verified)"
                                                    : fmt::format("reported (status 0x{:08X}, not done)",
                                                                  ULONG(result.status));
                    if (!reached) {
                        ++notReached_;
                    } else if (result.reportedDone) {
                        ++recovered_;
                    } else {
                        ++reported_;
                    }
                }
                // A failure the machine recorded is taken here so the shutdown does not report it
                // again.
                if (auto failure = fleet.machine().takeFailure()) findings.push_back(describe(*failure));
            } catch (const sim::MachineFailure& failure) {
                findings.push_back(fmt::format("the machine failed: {}", failure.what()));
            } catch (const lab::LabError& error) {
                // The caller was told: the open or the lookup the
                // application made failed with the injected status.
                if (site == nullptr) {
                    // A lookup or open that fails with nothing injected is a finding.
                    findings.push_back(fmt::format("the clean run failed: {}", error.what()));
                } else {
                    // In a faulted run the application received the error, so this counts as
                    // reported.
                    outcome = fmt::format("reported to the application ({})", error.what());
                    ++reported_;
                }
            }
        }  // the machine's shutdown checks: pool, IRPs, threads
        // Adds what the shutdown checks of this run's machine reported.
        for (std::string& finding : machineFindings.take()) findings.push_back(std::move(finding));
        // The outcome line is printed only for a run with no findings; sweepPath prints findings
        // through report instead.
        if (site != nullptr && findings.empty()) {
            out_ << fmt::format("{} {}: {}, released\n", path.name, siteText(*site), outcome);
        }
        return findings;
    }

    SweepOptions options_;
    std::ostream& out_;
    std::uint64_t failed_ = 0, reported_ = 0, recovered_ = 0, notReached_ = 0, findings_ = 0;
};

}  // namespace

// Rejects an unknown --path name with exit status 2 before any machine runs, then prints the seed
// and stride and runs the sweep.
int runFaultSweep(const SweepOptions& options, std::ostream& out) {
    for (const std::string& name : options.paths) {
        const auto& paths = sweptPaths();
        if (std::none_of(paths.begin(), paths.end(), [&](const SweptPath& path) { return name == path.name; })) {
            out << fmt::format("no path \"{}\" to sweep\n", name);
            return 2;
        }
    }
    out << fmt::format("sweep: seed {}, {}\n", options.seed,
                       options.stride <= 1 ? std::string("every site") : fmt::format("every {}th site", options.stride));
    return Sweep(options, out).run();
}

}  // namespace campaign
