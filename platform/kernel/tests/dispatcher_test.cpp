// Waits, events and mutexes on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/time.h"
#include "platform/kernel/tests/kernel_test_util.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

// Holds steps logged from several participants, each with its virtual time; the mutex guards the
// vector.
struct StepLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, sim::Time>> steps;
    void add(sim::Machine& machine, std::string step) {
        std::lock_guard lk(mutex);
        steps.emplace_back(std::move(step), machine.now());
    }
};

}  // namespace

// Three threads sleep, wait with time-outs and signal one another across ten
// virtual minutes; every step happens at its exact instant, and no thread
// ever sleeps for real.
TEST(KernelWaits, ThreeParticipantsKeepExactVirtualTime) {
    sim::Machine machine(kt::seeded());
    StepLog log;
    KEVENT ping, pong, finished;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeEvent(&finished, NotificationEvent, FALSE);

    // Each round sleeps a minute, pings, then waits up to 30 s for the pong, so a missed answer
    // shows as 'no pong' instead of a hang.
    machine.spawn("pinger", [&] {
        for (int round = 0; round < 5; ++round) {
            LARGE_INTEGER pause = relative(1min);
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
            log.add(machine, "ping");
            KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER patience = relative(30s);
            NTSTATUS status = KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, &patience);
            log.add(machine, status == STATUS_SUCCESS ? "got pong" : "no pong");
        }
        // Setting this notification event after the fifth round is what ends the watcher's loop.
        KeSetEvent(&finished, IO_NO_INCREMENT, FALSE);
    });
    machine.spawn("ponger", [&] {
        for (int round = 0; round < 5; ++round) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            // Answers late in the last round, after the pinger gave up.
            LARGE_INTEGER think = relative(round == 4 ? 45s : 10s);
            KeDelayExecutionThread(KernelMode, FALSE, &think);
            log.add(machine, "pong");
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    machine.spawn("watcher", [&] {
        // The same relative 4 min time-out is applied again on every wait: the first wait times
        // out at 240 s, and the second would run to 480 s but ends at 370 s when finished is set.
        LARGE_INTEGER tick = relative(4min);
        while (KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, &tick) == STATUS_TIMEOUT) {
            log.add(machine, "watch");
        }
        log.add(machine, "done");
    });

    LARGE_INTEGER tenMinutes = relative(10min);
    // The host's own delay lets the three participants run; it ends at exactly 10 min, after the
    // last logged step at 385 s.
    KeDelayExecutionThread(KernelMode, FALSE, &tenMinutes);

    // Round r pings at r*70 s (a minute after the previous answer) and gets
    // its answer 10 s later; the last answer comes 45 s after the ping, 15 s
    // after the pinger stopped waiting.
    std::vector<std::pair<std::string, sim::Time>> expected = {
        {"ping", 60s},      {"pong", 70s},     {"got pong", 70s},  {"ping", 130s},     {"pong", 140s},
        {"got pong", 140s}, {"ping", 200s},    {"pong", 210s},     {"got pong", 210s}, {"watch", 240s},
        {"ping", 270s},     {"pong", 280s},    {"got pong", 280s}, {"ping", 340s},     {"no pong", 370s},
        {"done", 370s},     {"pong", 385s},
    };
    // Last round traced: ping at 340 s, the pinger gives up at 340 + 30 = 370 s and sets finished,
    // the watcher logs done at 370 s, and the ponger answers at 340 + 45 = 385 s into an event
    // nobody waits on.
    EXPECT_EQ(log.steps, expected);
    EXPECT_EQ(machine.now(), 10min);
    EXPECT_EQ(machine.scheduler().realSleeps(), 0u);
}

TEST(KernelWaits, NotificationEventReleasesEveryWaiterSynchronizationEventOne) {
    sim::Machine machine(kt::seeded());
    // Both event types run in turn on the same machine, so virtual time keeps advancing from the
    // first pass into the second.
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        std::atomic<int> released{0};
        for (int i = 0; i < 3; ++i) {
            machine.spawn("waiter", [&] {
                LARGE_INTEGER patience = relative(1s);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &patience) == STATUS_SUCCESS) {
                    ++released;
                }
            });
        }
        LARGE_INTEGER moment = relative(1ms);  // every waiter is waiting by then
        KeDelayExecutionThread(KernelMode, FALSE, &moment);
        // Each waiter has 1 s of patience and the set comes at 1 ms. A notification event stays
        // signalled and releases all three. A synchronization event releases one and resets, and
        // the other two time out at 1 s, before the check 2 s later.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER later = relative(2s);
        KeDelayExecutionThread(KernelMode, FALSE, &later);
        EXPECT_EQ(released.load(), type == NotificationEvent ? 3 : 1);
        // State 1 means still signalled; the synchronization event reads 0 because releasing its
        // single waiter cleared it.
        EXPECT_EQ(KeReadStateEvent(&event), type == NotificationEvent ? 1 : 0);
    }
}

TEST(KernelWaits, WaitAnyReportsWhichObjectAndPollingDoesNotBlock) {
    sim::Machine machine(kt::seeded());
    KEVENT first, second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    PVOID objects[] = {&first, &second};
    // A zero time-out polls: the call returns STATUS_TIMEOUT at once without blocking or advancing
    // time.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    machine.spawn("signaller", [&] {
        LARGE_INTEGER pause = relative(3ms);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
    });
    // STATUS_WAIT_1 is the index of the signalled object in objects, here second; the untimed wait
    // ends when the signaller sets it at 3 ms.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(machine.now(), 3ms);
}

TEST(KernelWaits, AbsoluteTimeOutIsASystemTime) {
    sim::Machine machine(kt::seeded());
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER at;
    // A time-out built from KeQuerySystemTime is absolute and counted in 100 ns units, so 25 ×
    // 10000 = 250000 units is 25 ms and the wait ends at virtual 25 ms.
    at.QuadPart = now.QuadPart + 25 * 10000;  // 25 ms from now
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &at), STATUS_TIMEOUT);
    EXPECT_EQ(machine.now(), 25ms);
}

TEST(KernelMutex, IsRecursiveForItsOwnerAndExcludesOthers) {
    sim::Machine machine(kt::seeded());
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The owner acquires twice without blocking; each acquisition needs its own release.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    sim::Time acquiredAt{-1};
    machine.spawn("contender", [&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquiredAt = machine.now();
        KeReleaseMutex(&mutex, FALSE);
    });
    LARGE_INTEGER pause = relative(5ms);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    KeReleaseMutex(&mutex, FALSE);  // still held once
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    // Checked at 10 ms: one release of two left the host owning the mutex, so the contender has
    // not got it.
    EXPECT_EQ(acquiredAt, sim::Time{-1});
    KeReleaseMutex(&mutex, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    // The second release at 10 ms hands the mutex to the contender at that instant; after the
    // contender releases it, the state reads 1, free.
    EXPECT_EQ(acquiredAt, 10ms);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(KernelVerifier, ReleasingAMutexFromAnotherThreadFails) {
    sim::Machine machine(kt::seeded());
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    mutex.setDebugName("config");
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    // failureOf runs the lambda and returns the machine's failure report as text; here the release
    // comes from a thread other than the owner 'host'.
    std::string report = kt::failureOf(machine, [&] {
        machine.spawn("intruder", [&] { KeReleaseMutex(&mutex, FALSE); });
        machine.settle();
    });
    EXPECT_NE(report.find("KeReleaseMutex of mutex 'config' owned by 'host' by thread 'intruder', which does not own it"),
              std::string::npos)
        << report;
}

TEST(KernelVerifier, BlockingWhileHoldingASpinLockFails) {
    sim::Machine machine(kt::seeded());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    // Acquiring raises to DISPATCH_LEVEL and records 'host' as holder, so the wait below is
    // reported as blocking with a spin lock held rather than run as a 1 ms wait.
    KeAcquireSpinLock(&lock, &old);
    LARGE_INTEGER patience = relative(1ms);
    std::string report = kt::failureOf(
        machine, [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &patience); });
    EXPECT_NE(report.find("KeWaitForSingleObject called at DISPATCH_LEVEL by thread 'host' holding 1 spin lock(s)"),
              std::string::npos)
        << report;
}

TEST(KernelVerifier, WaitingOnSomethingThatIsNoEventFails) {
    sim::Machine machine(kt::seeded());
    alignas(16) unsigned char garbage[64];
    // The 64 bytes are filled with one repeated byte, so they hold no event header, and KeSetEvent
    // reports the address it was given.
    std::memset(garbage, 0xCD, sizeof garbage);
    std::string report = kt::failureOf(machine, [&] { KeSetEvent(reinterpret_cast<PRKEVENT>(garbage), 0, FALSE); });
    EXPECT_NE(report.find("KeSetEvent given memory at"), std::string::npos) << report;
}

// Two threads each wait for the other's signal: the machine reports both and
// the test goes on instead of hanging.
TEST(KernelDeadlock, TwoThreadsWaitingOnEachOtherAreNamed) {
    sim::Machine machine(kt::seeded(99));
    KEVENT aDone, bDone;
    KeInitializeEvent(&aDone, NotificationEvent, FALSE);
    KeInitializeEvent(&bDone, NotificationEvent, FALSE);
    aDone.setDebugName("a done");
    bDone.setDebugName("b done");
    HANDLE a = nullptr, b = nullptr;
    km::Thread* threadA = nullptr;
    struct Pair {
        KEVENT* mine;
        KEVENT* theirs;
    } forA{&aDone, &bDone}, forB{&bDone, &aDone};
    // Each thread waits for the other's event before setting its own, so neither ever sets
    // anything.
    auto body = [](PVOID context) {
        auto* pair = static_cast<Pair*>(context);
        KeWaitForSingleObject(pair->theirs, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(pair->mine, IO_NO_INCREMENT, FALSE);
    };
    ASSERT_EQ(km::createSystemThread("A", body, &forA, &a, &threadA), STATUS_SUCCESS);
    ASSERT_EQ(km::createSystemThread("B", body, &forB, &b, nullptr), STATUS_SUCCESS);
    std::string report = kt::failureOf(
        machine, [&] { KeWaitForSingleObject(threadA, Executive, KernelMode, FALSE, nullptr); });
    EXPECT_NE(report.find("deadlock"), std::string::npos) << report;
    EXPECT_NE(report.find("'A' waits for notification event 'b done' (untimed)"), std::string::npos) << report;
    EXPECT_NE(report.find("'B' waits for notification event 'a done' (untimed)"), std::string::npos) << report;
    EXPECT_NE(report.find("'host' waits for thread 'A' to end"), std::string::npos) << report;
    EXPECT_NE(report.find("seed 99"), std::string::npos) << report;
    // createSystemThread gave a referenced thread object for A and a handle for each thread; all
    // three are released here.
    ObDereferenceObject(threadA);
    ZwClose(a);
    ZwClose(b);
}

// A loop that polls for a condition that never comes fails when virtual time
// reaches the machine's horizon, with the same report of every waiter.
TEST(KernelDeadlock, EndlessPollingLoopStopsAtTheBudget) {
    sim::MachineOptions options = kt::seeded();
    options.scheduler.horizon = 2min;
    sim::Machine machine(options);
    volatile LONG ready = 0;
    int polls = 0;
    std::string report = kt::failureOf(machine, [&] {
        while (ready == 0) {
            LARGE_INTEGER step = relative(100ms);
            KeDelayExecutionThread(KernelMode, FALSE, &step);
            ++polls;
        }
    });
    // Each poll advances 100 ms, so 1200 polls reach the 2 min horizon at 120 s; the next delay
    // would end at 120.1 s, which lies beyond the horizon and ends the run.
    EXPECT_EQ(polls, 1200);
    EXPECT_NE(report.find("virtual-time budget exhausted"), std::string::npos) << report;
    EXPECT_NE(report.find("'host' waits for a delay (until 120.100000000 s)"), std::string::npos) << report;
    // Idle untimed waiters are listed too, not only the looping thread.
    EXPECT_NE(report.find("'deferred routines' waits for work (untimed, idle)"), std::string::npos) << report;
}
