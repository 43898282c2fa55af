// Timers expire on the virtual clock, signal their waiters and queue their
// deferred routines, which run at DISPATCH_LEVEL on the deferred-routine
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/spinlock.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/timer.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

// Filled by recordTick on the deferred-routine thread. The spin lock guards both vectors, and the
// test reads them only after the timer has stopped.
struct TickRecord {
    sim::Machine* machine;
    std::vector<sim::Time> times;
    std::vector<KIRQL> levels;
    KSPIN_LOCK lock = 0;
};

// Records the virtual time and the IRQL of each run, so tests can check both.
void recordTick(PKDPC, PVOID context, PVOID, PVOID) {
    auto* record = static_cast<TickRecord*>(context);
    KeAcquireSpinLockAtDpcLevel(&record->lock);  // legal only at DISPATCH_LEVEL
    record->times.push_back(record->machine->now());
    record->levels.push_back(KeGetCurrentIrql());
    KeReleaseSpinLockFromDpcLevel(&record->lock);
}

}  // namespace

TEST(KernelTimer, PeriodicTimerRunsItsDeferredRoutineOnEveryPeriod) {
    sim::Machine machine(kt::seeded());
    TickRecord record{&machine, {}, {}};
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, &recordTick, &record);
    // FALSE because the timer was not yet set. It is due at 50 ms and then every 20 ms.
    EXPECT_FALSE(KeSetTimerEx(&timer, relative(50ms), 20, &dpc));
    LARGE_INTEGER span = relative(115ms);
    // Within 115 ms the timer fires at 50, 70, 90 and 110 ms. The next period, at 130 ms, falls
    // after the cancel.
    KeDelayExecutionThread(KernelMode, FALSE, &span);
    // TRUE because the periodic timer was still queued.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // A second 115 ms wait shows there are no runs after the cancel.
    KeDelayExecutionThread(KernelMode, FALSE, &span);
    EXPECT_EQ(record.times, (std::vector<sim::Time>{50ms, 70ms, 90ms, 110ms}));
    EXPECT_EQ(record.levels, std::vector<KIRQL>(4, DISPATCH_LEVEL));
    // Already cancelled, so there is nothing left to cancel.
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST(KernelTimer, OneShotTimerIsWaitableAndResettingItMovesTheDeadline) {
    sim::Machine machine(kt::seeded());
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Due at 30 ms, but moved before it expires.
    KeSetTimer(&timer, relative(30ms), nullptr);
    EXPECT_TRUE(KeSetTimer(&timer, relative(80ms), nullptr));  // was set: now due later
    // The wait ends at the new deadline, not the old one.
    ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine.now(), 80ms);
    // A notification timer stays signalled.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // A zero relative timeout polls. It succeeds at once because the timer is still signalled.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
}

TEST(KernelDpc, QueuedTwiceRunsOnceAndRemovedDoesNotRun) {
    sim::Machine machine(kt::seeded());
    // The deferred-routine thread is another processor: to remove a DPC
    // before it runs, keep that processor busy with a routine that spins
    // until the test lets it go.
    static std::atomic<bool> release{false};
    // Reset because the variable is static and the test sets it to true further down.
    release = false;
    KDPC blocker;
    KeInitializeDpc(
        &blocker, [](PKDPC, PVOID, PVOID, PVOID) { while (!release.load()) std::this_thread::yield(); }, nullptr);
    TickRecord record{&machine, {}, {}};
    KDPC dpc;
    KeInitializeDpc(&dpc, &recordTick, &record);

    // The blocker occupies the deferred-routine thread, so dpc stays queued and can still be
    // removed.
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // Already queued, so the second insert is refused.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    // Already removed, so there is nothing to remove.
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    release = true;
    machine.settle();
    // The removed DPC never ran.
    EXPECT_TRUE(record.times.empty());

    release = false;
    // Second round with the same blocker, but this time dpc is left queued.
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    release = true;
    machine.settle();
    // Queued twice, it ran once.
    EXPECT_EQ(record.times.size(), 1u);
}

namespace {

void leaveSpinLockHeld(PKDPC, PVOID context, PVOID, PVOID) {
    // Acquires the lock and returns without releasing it.
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

}  // namespace

TEST(KernelVerifier, ADeferredRoutineThatReturnsHoldingASpinLockFails) {
    sim::Machine machine(kt::seeded());
    KSPIN_LOCK lock = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, &leaveSpinLockHeld, &lock);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The 1 ms delay gives the deferred-routine thread a chance to run the DPC, and failureOf
    // returns the verifier report that results.
    std::string report = kt::failureOf(machine, [&] {
        LARGE_INTEGER moment = relative(1ms);
        KeDelayExecutionThread(KernelMode, FALSE, &moment);
    });
    EXPECT_NE(report.find("a routine run by thread 'deferred routines' returned at DISPATCH_LEVEL holding 1 spin lock"),
              std::string::npos)
        << report;
}
