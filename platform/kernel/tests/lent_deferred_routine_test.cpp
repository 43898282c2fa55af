// Deferred routines lent to the thread that advances the clock (a timer's
// alarm queues them as it fires): they run there at DISPATCH_LEVEL with the
// state they would have on their own thread, the waiting thread gets its
// own state back, no real thread switch happens, and the verifier's checks
// after a routine are the same.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/kernel/pool.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/thread_state.h"
#include "platform/kernel/timer.h"
#include "platform/sim/lent_work.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

struct Seen {
    KIRQL irql = PASSIVE_LEVEL;
    std::size_t spinLocks = 99;
    km::PoolOwner* owner = nullptr;
    std::string as;
    std::thread::id thread;
    int runs = 0;
};

void look(PKDPC, PVOID context, PVOID, PVOID) {
    auto* seen = static_cast<Seen*>(context);
    KSPIN_LOCK lock = 0;
    KeAcquireSpinLockAtDpcLevel(&lock);  // legal only at DISPATCH_LEVEL
    seen->spinLocks = km::threadState().spinLocksHeld.size();
    KeReleaseSpinLockFromDpcLevel(&lock);
    seen->irql = KeGetCurrentIrql();
    seen->owner = km::threadState().poolOwner;
    seen->as = sim::Scheduler::current()->name();
    seen->thread = std::this_thread::get_id();
    ++seen->runs;
}

void leaveSpinLockHeld(PKDPC, PVOID context, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

}  // namespace

TEST(LentDeferredRoutines, ATimersRoutineRunsOnTheWaitingThreadAsTheDeferredRoutineThread) {
    sim::Machine machine(kt::seeded());
    sim::setLendIdleDaemons(machine.scheduler(), true);  // whatever FSIM_LEND_IDLE_DAEMONS says
    machine.settle();  // the deferred-routine thread idle
    Seen seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, &look, &seen);
    km::PoolOwner* const dpcOwner = dpc.Owner;
    KeSetTimerEx(&timer, relative(2ms), 0, &dpc);
    const std::uint64_t handOvers = sim::handOvers(machine.scheduler());
    const std::uint64_t lentRuns = sim::lentRuns(machine.scheduler());

    // The waiter at APC_LEVEL with a spin-lock-free state of its own.
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LARGE_INTEGER moment = relative(5ms);
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);

    ASSERT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen.spinLocks, 1u);
    EXPECT_EQ(seen.owner, dpcOwner);
    EXPECT_EQ(seen.as, "deferred routines");
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(sim::handOvers(machine.scheduler()), handOvers);
    EXPECT_GT(sim::lentRuns(machine.scheduler()), lentRuns);
    EXPECT_TRUE(km::threadState().spinLocksHeld.empty());
}

TEST(LentDeferredRoutines, ALentRoutineThatReturnsHoldingASpinLockFailsAsOnItsOwnThread) {
    sim::Machine machine(kt::seeded());
    sim::setLendIdleDaemons(machine.scheduler(), true);
    machine.settle();
    KSPIN_LOCK lock = 0;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, &leaveSpinLockHeld, &lock);
    KeSetTimerEx(&timer, relative(1ms), 0, &dpc);
    std::string report = kt::failureOf(machine, [&] {
        LARGE_INTEGER moment = relative(2ms);
        KeDelayExecutionThread(KernelMode, FALSE, &moment);
    });
    EXPECT_NE(report.find("a routine run by thread 'deferred routines' returned at DISPATCH_LEVEL holding 1 spin lock"),
              std::string::npos)
        << report;
    // The waiter's own state came back: nothing of the routine's lock.
    EXPECT_TRUE(km::threadState().spinLocksHeld.empty());
}
