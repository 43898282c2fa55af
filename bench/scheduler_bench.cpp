// What the virtual clock costs in real time: a wake handed between two
// threads, a delay that advances the clock, a periodic timer with its
// deferred routine, and building a whole machine.
#include <benchmark/benchmark.h>

#include "platform/kernel/event.h"
#include "platform/kernel/timer.h"
#include "platform/machine/machine.h"

namespace {

LARGE_INTEGER relative(std::chrono::nanoseconds duration) {
    LARGE_INTEGER value;
    value.QuadPart = -duration.count() / 100;
    return value;
}

sim::MachineOptions quiet() {
    sim::MachineOptions options;
    options.seed = 1;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    return options;
}

// One round: the host signals, a partner wakes and answers.
void BM_PingPongRound(benchmark::State& state) {
    sim::Machine machine(quiet());
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    machine.spawn("partner", [&] {
        while (true) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) return;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    machine.settle();
}
BENCHMARK(BM_PingPongRound);

// A 1 ms delay on an otherwise idle machine: one clock advance.
void BM_DelayAdvancesClock(benchmark::State& state) {
    sim::Machine machine(quiet());
    for (auto _ : state) {
        LARGE_INTEGER step = relative(std::chrono::milliseconds(1));
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    state.counters["virtual_s_per_real_s"] = benchmark::Counter(
        double(machine.now().count()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DelayAdvancesClock);

// A periodic 1 ms timer whose deferred routine counts: one expiry per item.
void BM_PeriodicTimerExpiry(benchmark::State& state) {
    sim::Machine machine(quiet());
    static std::atomic<long> expiries{0};
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++expiries; }, nullptr);
    KeSetTimerEx(&timer, relative(std::chrono::milliseconds(1)), 1, &dpc);
    for (auto _ : state) {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
    }
    KeCancelTimer(&timer);
    machine.settle();
}
BENCHMARK(BM_PeriodicTimerExpiry);

void BM_MachineLifetime(benchmark::State& state) {
    for (auto _ : state) {
        sim::Machine machine(quiet());
        benchmark::DoNotOptimize(machine.now());
    }
}
BENCHMARK(BM_MachineLifetime);

}  // namespace

BENCHMARK_MAIN();
