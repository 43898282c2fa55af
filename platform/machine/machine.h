// One simulated machine: the scheduler with its virtual clock, the kernel
// world on it, its Plug and Play manager and its USB bus. The thread that builds a
// Machine takes part in it as "host" until the Machine is destroyed, so a
// test body runs inside the machine and virtual time moves only while it
// waits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/kernel/world.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/sim/scheduler.h"
#include "platform/usb/usb_bus.h"

namespace sim {

struct MachineOptions {
    SchedulerOptions scheduler;
    // Use this seed instead of FSIM_SEED or a fresh random one.
    std::optional<std::uint64_t> seed;
    // Files of "\??\C:\..." live here; a fresh temporary folder (removed
    // with the machine) when empty.
    std::filesystem::path sandbox;
    std::string hostName = "host";
    // The system's HID stack (platform/hid) is installed with the machine:
    // a plugged HID device gets the HID class driver and its USB miniport,
    // with any lower filter bound to its hardware ID below them.
    bool hidStack = false;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    // Stops the machine's own threads, reports any thread of a driver still
    // running (a verifier finding), and leaves. A failure nobody took is
    // reported through sim::reportUnseenFailure.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    km::World& kernel() { return world_; }
    // Its thread starts with the machine; at the end it removes every device
    // still present and unloads their drivers before the kernel's checks run.
    pnp::Manager& pnp() { return pnp_; }
    // The emulated USB bus; its devices are Plug and Play nodes, removed
    // with the others, and its completion threads stop after them.
    usb::Bus& usb() { return usb_; }
    Time now() { return scheduler_.now(); }
    std::uint64_t seed() const { return scheduler_.seed(); }
    const std::filesystem::path& sandbox() const { return sandbox_; }

    // Runs `body` on a new participant thread of the machine. The thread
    // must have ended by the time the machine is destroyed.
    void spawn(std::string name, std::function<void()> body);
    // Waits until every other participant is idle or waits without a
    // deadline.
    void settle() { scheduler_.settle(); }
    // The failure, taken: a test that expects one reads it here. Returns
    // once every other thread of the failed machine has ended, so the test
    // may free what they used.
    std::optional<Failure> takeFailure() {
        scheduler_.awaitOthersAfterFailure();
        return scheduler_.takeFailure();
    }

private:
    static SchedulerOptions withSeed(const MachineOptions& options);

    bool ownsSandbox_;
    std::filesystem::path sandbox_;
    Scheduler scheduler_;
    km::World world_;
    pnp::Manager pnp_;
    usb::Bus usb_;
    std::optional<Scheduler::Membership> host_;
};

}  // namespace sim
