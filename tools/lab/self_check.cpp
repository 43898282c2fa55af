#include "tools/lab/self_check.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/work_queue.h"
#include "platform/machine/machine.h"

namespace lab {
namespace {

LARGE_INTEGER relative(std::chrono::nanoseconds duration) {
    LARGE_INTEGER value;
    value.QuadPart = -duration.count() / 100;
    return value;
}

struct Check {
    std::ostream& out;
    bool allPassed = true;
    void report(bool passed, const std::string& what) {
        out << (passed ? "  ok    " : "  FAIL  ") << what << "\n";
        allPassed = allPassed && passed;
    }
};

}  // namespace

bool runSelfCheck(std::ostream& out, std::uint64_t seed) {
    using namespace std::chrono_literals;
    Check check{out};
    out << fmt::format("machine self-check (seed {})\n", seed);
    auto realStart = std::chrono::steady_clock::now();
    try {
        sim::MachineOptions options;
        options.seed = seed;
        sim::Machine machine(options);

        // Two threads play ping-pong for ten virtual minutes.
        KEVENT ping, pong;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        std::atomic<int> rounds{0};
        machine.spawn("pinger", [&] {
            for (int i = 0; i < 600; ++i) {
                LARGE_INTEGER second = relative(1s);
                KeDelayExecutionThread(KernelMode, FALSE, &second);
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
        });
        machine.spawn("ponger", [&] {
            for (int i = 0; i < 600; ++i) {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                ++rounds;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        });
        machine.settle();
        check.report(rounds == 600 && machine.now() == 600s,
                     fmt::format("600 ping-pong rounds ended at virtual {} (expected 600 s)",
                                 sim::formatTime(machine.now())));

        // A periodic timer with a deferred routine, then the work queue.
        struct Ticks {
            std::atomic<int> count{0};
        } ticks;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<Ticks*>(context)->count; },
                        &ticks);
        KeSetTimerEx(&timer, relative(10ms), 10, &dpc);
        LARGE_INTEGER span = relative(1s + 5ms);
        KeDelayExecutionThread(KernelMode, FALSE, &span);
        KeCancelTimer(&timer);
        check.report(ticks.count == 100, fmt::format("periodic 10 ms timer fired {} times in 1 s", ticks.count.load()));

        std::atomic<bool> ran{false};
        machine.kernel().workQueue().queue([&] { ran = true; });
        machine.settle();
        check.report(ran, "work queue ran its item");
        check.report(machine.scheduler().realSleeps() == 0, "no participant slept for real");
        out << fmt::format("  virtual time {} took {:.1f} ms of real time over {} clock advances\n",
                           sim::formatTime(machine.now()),
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart)
                               .count(),
                           machine.scheduler().advances());
    } catch (const sim::MachineFailure& failure) {
        check.report(false, failure.what());
    }
    return check.allPassed;
}

}  // namespace lab
