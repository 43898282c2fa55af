/*
 * Runs a randomized stress campaign on the Fleet's emulated machine and reports what went wrong.
 * Each cycle, the host thread draws a host action, a role, a time and plans for application
 * threads. The threads are spawned on the machine and work on a shared copy of the device records
 * while the host waits, acts, settles the machine and ends the cycle's faults. Every random draw
 * is made on the host thread, never inside an application thread. Findings and action counts go
 * into report_ under countMutex_, and written data into the two WriteShadows. The loop stops at
 * the first finding; otherwise checkAtEnd confirms each device is served and compares stored data
 * with the shadows.
 */
#include "tools/campaign/campaign_run.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "devices/sector_storage_device.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/urb.h"
#include "tools/campaign/campaign_fleet.h"
#include "tools/campaign/device_faults.h"
#include "tools/campaign/device_operations.h"
#include "tools/campaign/machine_findings.h"
#include "tools/campaign/random_draws.h"
#include "tools/campaign/write_shadow.h"
#include "tools/lab/device_control.h"
#include "tools/lab/lab_error.h"

namespace campaign {
namespace {

using namespace std::chrono_literals;

// A machine operation that has not finished after this much virtual time
// has hung.
constexpr sim::Duration kOperationLimit = std::chrono::minutes(10);
// Each application thread writes sectors and store tags of its own, so the
// order of the writes to one place is the order one thread sent them.
constexpr unsigned kApplications = 3;
// Slot n's sectors start at n times this: slot 2 starts at sector 4.
constexpr ULONG kSectorsPerApplication = 2;
// Slot n's store tag is this plus n, so slot 1 uses tag 201.
constexpr UCHAR kFirstCampaignTag = 200;

enum class HostAction {
    Idle, DisableEnable, Rebalance, SleepWake, Replug, RebootToDfu, Update, ServiceRestart, DeviceFault,
};
// Cycles pick an action by index into this array, so only the actions listed here are ever drawn.
constexpr HostAction kHostActions[] = {HostAction::Idle,          HostAction::DisableEnable, HostAction::Rebalance,
                                       HostAction::SleepWake,     HostAction::Replug,        HostAction::RebootToDfu,
                                       HostAction::Update,        HostAction::ServiceRestart, HostAction::DeviceFault};

const char* toString(HostAction action) {
    switch (action) {
        case HostAction::Idle: return "idle";
        case HostAction::DisableEnable: return "disable-enable";
        case HostAction::Rebalance: return "stop-restart";
        case HostAction::SleepWake: return "sleep-wake";
        case HostAction::Replug: return "surprise-remove-replug";
        case HostAction::RebootToDfu: return "reboot-to-dfu";
        case HostAction::Update: return "firmware-update";
        case HostAction::ServiceRestart: return "service-stop-start";
        case HostAction::DeviceFault: return "device-fault";
    }
    return "?";
}

enum class AppRequest { Probe, SectorWrite, SectorRead, StoreTagWrite };

// What an application thread does in one cycle, drawn before it starts.
struct AppPlan {
    unsigned slot;  // which sectors and tags are its own
    sim::Duration startAfter;
    struct Step {
        AppRequest request;
        Role role;
        ULONG place;
        std::vector<UCHAR> data;
        ULONG length;
    };
    std::vector<Step> steps;
};

class Campaign {
public:
    Campaign(const CampaignOptions& options, std::ostream& log) : options_(options), log_(log), random_(options.seed) {}

    CampaignReport run() {
        const auto wallStart = std::chrono::steady_clock::now();
        MachineFindings machineFindings;
        {
            // The Fleet and the folder live in this inner scope. The Fleet goes first, then the
            // folder is deleted, and both are gone before machineFindings.take() collects what the
            // machine's shutdown found.
            ScratchFolder scratch("fsim-campaign");
            try {
                Fleet fleet(scratch.path(), options_.seed);
                DeviceFaults faults(fleet);
                // The members point at these locals only while they live; both are reset on every
                // way out of the try block, so no pointer outlives the Fleet once the block is
                // left.
                fleet_ = &fleet;
                faults_ = &faults;
                fleet.startService(true);
                // A finding ends the loop, and cyclesRun counts the cycle that found it: a finding
                // in cycle 4 leaves cyclesRun at 5.
                for (std::uint64_t cycle = 0; cycle < options_.cycles && !found(); ++cycle) {
                    runCycle(cycle);
                    report_.cyclesRun = cycle + 1;
                }
                if (!found()) checkAtEnd();
                report_.virtualTime = fleet.machine().now();
                if (auto failure = fleet.machine().takeFailure()) report_.findings.push_back(describe(*failure));
                fleet_ = nullptr;
                faults_ = nullptr;
            } catch (const sim::MachineFailure& failure) {
                report_.findings.push_back(fmt::format("the machine failed: {}", failure.what()));
            } catch (const lab::LabError& error) {
                report_.findings.push_back(fmt::format("the campaign could not go on: {}", error.what()));
            }
            fleet_ = nullptr;
            faults_ = nullptr;
        }  // the machine shuts down here: its own checks of what is left
        for (std::string& finding : machineFindings.take()) report_.findings.push_back(std::move(finding));
        report_.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        return std::move(report_);
    }

private:
    // Keys are action names such as host:sleep-wake; application threads and the host count at
    // once, hence the lock.
    void count(const std::string& what) {
        std::lock_guard lock(countMutex_);
        ++report_.actions[what];
    }

    // Locked because application threads may add findings while the host reads.
    bool found() {
        std::lock_guard lock(countMutex_);
        return !report_.findings.empty();
    }

    // From any thread.
    void addFinding(std::string finding) {
        std::lock_guard lock(countMutex_);
        report_.findings.push_back(std::move(finding));
    }

    std::vector<Role> presentRoles() {
        std::vector<Role> roles;
        for (Role role : kRoles) {
            if (fleet_->device(role) != nullptr) roles.push_back(role);
        }
        return roles;
    }

    // Roles come from the devices present when the cycle begins, so a role whose device is gone is
    // not drawn.
    Role drawRole(const std::vector<Role>& roles) { return roles[draw(random_, roles.size())]; }

    AppPlan drawApplication(unsigned slot, const std::vector<Role>& roles) {
        // Each application starts after its own drawn delay, so its steps overlap the host action
        // at different points.
        AppPlan plan{slot, drawTime(random_, 300), {}};
        const std::size_t steps = 1 + draw(random_, 3);
        for (std::size_t i = 0; i < steps; ++i) {
            // The request is drawn as an index of the four AppRequest enumerators. A sector
            // request always targets the sector storage whatever role was drawn, while a probe
            // keeps the drawn role.
            AppPlan::Step step{AppRequest(draw(random_, 4)), drawRole(roles), 0, {}, 0};
            if (step.request == AppRequest::SectorWrite || step.request == AppRequest::SectorRead) {
                step.role = Role::SectorStorage;
                step.place = slot * kSectorsPerApplication + ULONG(draw(random_, kSectorsPerApplication));
                step.data = drawBytes(random_, 1, 2048);
                // The read length is drawn apart from the write data, so a read may ask for more
                // or fewer bytes than a write put there.
                step.length = 1 + ULONG(draw(random_, 2048));
            } else if (step.request == AppRequest::StoreTagWrite) {
                // Store edits take seconds over the module's UART: fewer.
                if (draw(random_, 3) != 0) step.request = AppRequest::Probe;
                step.role = Role::DisplayModule;
                step.place = kFirstCampaignTag + slot;
                step.data = drawBytes(random_, 1, 24);
            }
            plan.steps.push_back(std::move(step));
        }
        return plan;
    }

    void runApplication(const AppPlan& plan, const std::map<Role, lab::PluggedDevice>& devices) {
        pauseFor(plan.startAfter);
        for (const AppPlan::Step& step : plan.steps) {
            // A role absent when the cycle began has no copy here, and its steps are skipped.
            auto found = devices.find(step.role);
            if (found == devices.end()) continue;
            const lab::PluggedDevice& device = found->second;
            try {
                switch (step.request) {
                    case AppRequest::Probe:
                        probe(fleet_->session(), device);
                        count("app:probe");
                        break;
                    case AppRequest::SectorWrite: {
                        const Outcome outcome = writeSector(fleet_->session(), device, step.place, step.data);
                        // Recorded with its done flag whether or not it completed, so the shadow's
                        // counts include writes not done.
                        sectors_.recordWrite(step.place, step.data, outcome.done);
                        count(outcome.done ? "app:sector-write-done" : "app:sector-write-not-done");
                        break;
                    }
                    case AppRequest::SectorRead: {
                        const Outcome outcome = readSector(fleet_->session(), device, step.place, step.length);
                        count(outcome.done ? "app:sector-read-done" : "app:sector-read-not-done");
                        if (outcome.done) {
                            // Only a completed read is compared with the shadow; a mismatch
                            // becomes a finding.
                            if (auto finding = sectors_.checkRead(step.place, outcome.data)) addFinding(*finding);
                        }
                        break;
                    }
                    case AppRequest::StoreTagWrite: {
                        const Outcome outcome = writeStoreTag(fleet_->session(), device, UCHAR(step.place), step.data);
                        storeTags_.recordWrite(step.place, step.data, outcome.done);
                        count(outcome.done ? "app:store-tag-write-done" : "app:store-tag-write-not-done");
                        break;
                    }
                }
            } catch (const lab::LabError&) {
                // Not served at this moment (disabled, removed, asleep):
                // an application finds no interface to open.
                count("app:no-interface");
            } catch (const sim::MachineFailure&) {
                // The thread's remaining steps are dropped.
                return;  // the host sees the machine failed
            }
        }
    }

    // Waits for a machine operation in virtual time; false when it hangs.
    bool finish(const pnp::OperationPtr& operation, const char* what) {
        // The deadline is in virtual time: an operation started at 5 s counts as hung once now
        // passes 605 s.
        const sim::Time deadline = fleet_->machine().now() + kOperationLimit;
        while (!operation->finished()) {
            if (fleet_->machine().now() > deadline) {
                sim::Scheduler& scheduler = fleet_->machine().scheduler();
                std::string threads;
                {
                    // The thread report is taken under the scheduler's own lock, which is released
                    // before the finding is added.
                    const auto lock = scheduler.lock();
                    threads = scheduler.report(lock);
                }
                addFinding(fmt::format("{} did not finish within {} s of virtual time; the machine's threads:\n{}",
                                       what,
                                       std::chrono::duration_cast<std::chrono::seconds>(kOperationLimit).count(),
                                       threads));
                return false;
            }
            // Each 1 ms pause lets virtual time advance toward the deadline while the operation
            // runs.
            pauseFor(1ms);
        }
        return true;
    }

    void runHostAction(HostAction action, Role role) {
        lab::PluggedDevice* device = fleet_->device(role);
        pnp::Manager& pnp = fleet_->machine().pnp();
        switch (action) {
            case HostAction::Idle: break;
            case HostAction::DisableEnable:
                if (device == nullptr || !device->port) return;
                // Enable runs only when disable finished, vetoed or not, so a hung disable is
                // never followed by an enable.
                if (const auto disable = pnp.disable(device->port->instanceId()); finish(disable, "disable")) {
                    // Vetoed while an application holds a handle open.
                    if (!NT_SUCCESS(disable->status())) count("host:disable-vetoed");
                    pauseFor(drawTime(random_, 200));
                    finish(pnp.enable(device->port->instanceId()), "enable");
                }
                break;
            case HostAction::Rebalance:
                if (device == nullptr || !device->port) return;
                finish(pnp.rebalance(device->port->instanceId()), "stop and restart");
                break;
            case HostAction::SleepWake:
                if (finish(pnp.sleep(), "sleep")) {
                    pauseFor(drawTime(random_, 500));
                    finish(pnp.resume(), "wake");
                }
                break;
            case HostAction::Replug:
                if (device == nullptr) return;
                fleet_->session().replug(*device);
                break;
            case HostAction::RebootToDfu:
                // Always aimed at the rebooting controller, whatever role was drawn, and only
                // while its hid member is set.
                if (lab::PluggedDevice* controller = fleet_->device(Role::RebootingHid); controller && controller->hid) {
                    try {
                        lab::DeviceControl control(fleet_->session(), *controller);
                        control.call(kRawRebootToDfu, {}, 0);
                    } catch (const lab::LabError&) {
                        count("host:reboot-to-dfu-no-interface");
                    }
                }
                break;
            case HostAction::Update: {
                static constexpr Role kUpdated[] = {Role::Classic, Role::SecondFamily, Role::DisplayModule};
                // The device to update is drawn again among these three, independently of the
                // cycle's role.
                lab::PluggedDevice* updated = fleet_->device(kUpdated[draw(random_, std::size(kUpdated))]);
                if (updated == nullptr) return;
                try {
                    count(updateFirmware(fleet_->session(), *updated).done ? "host:update-succeeded"
                                                                           : "host:update-failed");
                } catch (const lab::LabError&) {
                    count("host:update-no-interface");
                }
                break;
            }
            case HostAction::ServiceRestart:
                // Stop and start are separated by a drawn pause; the start skips install, since
                // run installed the service before the first cycle.
                fleet_->stopService();
                pauseFor(drawTime(random_, 300));
                fleet_->startService(false);
                break;
            case HostAction::DeviceFault: {
                // arm returns the name of the fault it set, which is logged and counted as fault:
                // followed by that name.
                const std::string fault = faults_->arm(role, random_);
                if (options_.verbose) log_ << fmt::format("  fault: {}\n", fault);
                count(fmt::format("fault:{}", fault));
                break;
            }
        }
    }

    void runCycle(std::uint64_t cycle) {
        // Roles are taken once, so the drawn role, the plans and the device copies all refer to
        // the same set.
        const std::vector<Role> roles = presentRoles();
        const HostAction action = kHostActions[draw(random_, std::size(kHostActions))];
        const Role role = drawRole(roles);
        const sim::Duration actionAt = drawTime(random_, 400);
        // The applications work on copies of the device records, so the
        // host may replug and re-plug meanwhile.
        std::map<Role, lab::PluggedDevice> devices;
        for (Role present : roles) devices.emplace(present, *fleet_->device(present));
        const unsigned applications = unsigned(draw(random_, kApplications + 1));
        std::vector<AppPlan> plans;
        for (unsigned slot = 0; slot < applications; ++slot) plans.push_back(drawApplication(slot, roles));
        if (options_.verbose) {
            log_ << fmt::format("cycle {}: {} of {} at +{} ms, {} applications, t={:.3f} s\n", cycle, toString(action),
                                toString(role), std::chrono::duration_cast<std::chrono::milliseconds>(actionAt).count(),
                                applications, std::chrono::duration<double>(fleet_->machine().now()).count());
        }
        // The map moves into a shared_ptr that each thread's lambda holds, so the copies outlive
        // runCycle for as long as any application runs.
        auto shared = std::make_shared<std::map<Role, lab::PluggedDevice>>(std::move(devices));
        for (AppPlan& plan : plans) {
            fleet_->machine().spawn(fmt::format("application {}", plan.slot),
                                    [this, plan = std::move(plan), shared] { runApplication(plan, *shared); });
        }
        // The threads are already spawned, so the host action lands while they run, actionAt after
        // the cycle began.
        pauseFor(actionAt);
        count(fmt::format("host:{}", toString(action)));
        runHostAction(action, role);
        fleet_->machine().settle();
        // On a failed scheduler the cycle ends before endCycle and the reboot check; the finding
        // then stops the loop in run.
        if (fleet_->machine().scheduler().failed()) {
            if (auto failure = fleet_->machine().takeFailure()) addFinding(describe(*failure));
            return;
        }
        faults_->endCycle();
        // A controller that rebooted into its DFU chip is swapped for a fresh one, so later cycles
        // still have a rebooting controller.
        if (fleet_->rebooted()) fleet_->replaceRebooted();
    }

    void checkAtEnd() {
        // Faults are cleared and the machine settled first, so the end checks run with no fault
        // armed.
        faults_->clearAll();
        fleet_->machine().settle();
        for (Role role : presentRoles()) {
            lab::PluggedDevice& device = *fleet_->device(role);
            try {
                if (faults_->hung(device)) {
                    // A request the device never answered and the driver
                    // still waits for (a continuous read): the device is
                    // hung until it is plugged again.
                    count(fmt::format("end:{}-hung-replugged", toString(role)));
                    fleet_->session().replug(device);
                }
                // A device with no driver's interface comes back as not done instead of throwing.
                Outcome outcome = servedNow(device);
                if (!outcome.done) {
                    // A device fault during its start may have left the
                    // device without a driver (as the platform leaves a
                    // device that failed to start); plugged again with no
                    // fault, it must be served.
                    count(fmt::format("end:{}-replugged", toString(role)));
                    fleet_->session().replug(device);
                    outcome = probe(fleet_->session(), device);
                }
                if (!outcome.done) {
                    addFinding(fmt::format("{} (device {}) is not served: its probe ended 0x{:08X}",
                                                           toString(role), device.record.id, ULONG(outcome.status)));
                }
            } catch (const lab::LabError& error) {
                addFinding(fmt::format("{} is not served: {}", toString(role), error.what()));
            }
        }
        // Sectors are compared with the device model's own contents, not read through the driver;
        // if the model is not a SectorStorageDevice, every lookup yields nothing.
        if (const lab::PluggedDevice* storage = fleet_->device(Role::SectorStorage)) {
            auto model = std::dynamic_pointer_cast<devices::SectorStorageDevice>(storage->model);
            for (std::string& finding : sectors_.check([&](std::uint32_t sector) -> std::optional<std::vector<UCHAR>> {
                     if (model == nullptr) return std::nullopt;
                     return model->sector(USHORT(sector));
                 })) {
                addFinding(std::move(finding));
            }
        }
        if (const lab::PluggedDevice* module = fleet_->device(Role::DisplayModule)) {
            // Store tags are read back through the display module itself, one tag number at a
            // time.
            for (std::string& finding : storeTags_.check([&](std::uint32_t tag) {
                     return readStoreTag(fleet_->session(), *module, UCHAR(tag));
                 })) {
                addFinding(std::move(finding));
            }
        }
        report_.writesChecked = sectors_.writesDone() + storeTags_.writesDone();
        report_.writesNotDone = sectors_.writesNotDone() + storeTags_.writesNotDone();
    }

    // The probe, with a device that has no driver's interface now
    // answering "not done".
    Outcome servedNow(const lab::PluggedDevice& device) {
        try {
            return probe(fleet_->session(), device);
        } catch (const lab::LabError&) {
            return Outcome{};
        }
    }

    static constexpr ULONG kRawRebootToDfu = 0x00222008;

    CampaignOptions options_;
    std::ostream& log_;
    Random random_;
    // Non-owning; set only while run's Fleet and DeviceFaults exist.
    Fleet* fleet_ = nullptr;
    DeviceFaults* faults_ = nullptr;
    CampaignReport report_;
    std::mutex countMutex_;
    WriteShadow sectors_{"sector"};
    WriteShadow storeTags_{"store tag"};
};

}  // namespace

// One Campaign per call; run moves its report out, so the object cannot be run again.
CampaignReport runCampaign(const CampaignOptions& options, std::ostream& log) { return Campaign(options, log).run(); }

}  // namespace campaign
