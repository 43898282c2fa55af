#include "platform/machine/machine.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>

#include "platform/hid/hid_stack.h"
#include "platform/kernel/thread_state.h"
#include "platform/sim/lent_work.h"

namespace sim {
namespace {

std::filesystem::path makeSandbox() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = std::filesystem::temp_directory_path() / fmt::format("fsim-{:08x}", entropy());
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) return path;
    }
    throw std::runtime_error("cannot create a sandbox folder for the machine");
}

}  // namespace

SchedulerOptions Machine::withSeed(const MachineOptions& options) {
    SchedulerOptions out = options.scheduler;
    if (options.seed) {
        out.seed = *options.seed;
    } else if (const char* text = std::getenv("FSIM_SEED")) {
        out.seed = std::strtoull(text, nullptr, 0);
    } else {
        std::random_device entropy;
        out.seed = (std::uint64_t(entropy()) << 32) | entropy();
    }
    return out;
}

Machine::Machine(MachineOptions options)
    : ownsSandbox_(options.sandbox.empty()),
      sandbox_(ownsSandbox_ ? makeSandbox() : options.sandbox),
      scheduler_(withSeed(options)),
      world_(scheduler_, km::WorldOptions{sandbox_}),
      pnp_(scheduler_, world_),
      usb_(scheduler_, pnp_) {
    // FSIM_LEND_IDLE_DAEMONS=0 makes every wake a real one (see
    // platform/sim/lent_work.h): to compare, or to rule lending out.
    if (const char* lend = std::getenv("FSIM_LEND_IDLE_DAEMONS"); lend != nullptr && std::string_view(lend) == "0") {
        setLendIdleDaemons(scheduler_, false);
    }
    host_.emplace(scheduler_, options.hostName);
    // The host thread may have served an earlier machine: start clean.
    km::resetThreadState();
    world_.start();
    pnp_.start();
    if (options.hidStack) hid::installHidStack(pnp_);
}

Machine::~Machine() {
    // scripts/virtual-time sums the virtual time of a test's machines.
    if (const char* log = std::getenv("FSIM_VIRTUAL_TIME_LOG")) {
        std::ofstream(log, std::ios::app) << std::chrono::duration<double>(now()).count() << "\n";
    }
    // Devices go before the kernel's services stop and check what is left.
    try {
        pnp_.stop();
    } catch (const MachineFailure&) {
        // Recorded in the scheduler; reported below if nobody took it.
    }
    // USB completions may be needed while devices are removed: the bus's
    // threads stop after the devices have gone.
    try {
        usb_.shutdown();
    } catch (const MachineFailure&) {
        // Recorded in the scheduler; reported below if nobody took it.
    }
    try {
        world_.shutdown();
    } catch (const MachineFailure&) {
        // Recorded in the scheduler; reported below if nobody took it.
    }
    host_.reset();
    km::resetThreadState();
    // Every thread has ended or been released by a failure; let them finish
    // before the kernel world they use goes away.
    scheduler_.joinThreads();
    if (ownsSandbox_) {
        std::error_code ec;
        std::filesystem::remove_all(sandbox_, ec);
    }
}

void Machine::spawn(std::string name, std::function<void()> body) {
    scheduler_.spawn(std::move(name), std::move(body));
}

}  // namespace sim
