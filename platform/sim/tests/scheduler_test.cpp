// The scheduler on its own: time moves only when every participant is
// blocked, jumps to the earliest deadline, and a stuck machine fails with a
// report instead of hanging.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/scheduler.h"
#include "platform/sim/testing/sleep_for.h"

using namespace std::chrono_literals;

namespace {

// A one-shot flag that participants can wait for, built on block()/wake().
class Flag {
public:
    explicit Flag(std::string name) : name_(std::move(name)) {}

    // Returns at once when the flag is already set. Otherwise the record is listed in waiters_ so
    // that set() can wake it, and it is removed once block returns, whether it was woken or its
    // deadline passed.
    void wait(sim::Scheduler& s, std::optional<sim::Time> deadline = {}) {
        auto lk = s.lock();
        if (set_) return;
        sim::WaitRecord record;
        record.deadline = deadline;
        // describe receives describeContext, which is this Flag, so a deadlock report can name the
        // flag as "flag 'a-ready'".
        record.describe = [](const void* self) { return "flag '" + static_cast<const Flag*>(self)->name_ + "'"; };
        record.describeContext = this;
        waiters_.push_back(&record);
        s.block(lk, record);
        std::erase(waiters_, &record);
    }
    // Wakes every waiter registered so far. Any later wait() sees set_ and returns without
    // blocking, so no wake-up is lost.
    void set(sim::Scheduler& s) {
        auto lk = s.lock();
        set_ = true;
        for (auto* w : waiters_) s.wake(lk, *w);
    }

private:
    std::string name_;
    bool set_ = false;
    std::vector<sim::WaitRecord*> waiters_;
};

using sim::testing::sleepFor;

// A fixed seed: the deadlock test looks for "seed 7" in its report.
sim::SchedulerOptions quiet() {
    sim::SchedulerOptions options;
    options.seed = 7;
    return options;
}

}  // namespace

// Busy work does not move the virtual clock, because time advances only when the participant
// blocks. The sleep then jumps straight to 250 ms, and realSleeps stays 0.
TEST(Scheduler, TimeStandsStillWhileAParticipantRuns) {
    sim::Scheduler s(quiet());
    sim::Scheduler::Membership me(s, "test");
    EXPECT_EQ(s.now(), 0ns);
    volatile long spin = 0;
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    EXPECT_EQ(s.now(), 0ns);
    sleepFor(s, 250ms);
    EXPECT_EQ(s.now(), 250ms);
    EXPECT_EQ(s.realSleeps(), 0u);
}

TEST(Scheduler, WakesTimedWaitersInDeadlineOrder) {
    sim::Scheduler s(quiet());
    std::vector<std::pair<std::string, sim::Time>> log;
    std::mutex logMutex;
    Flag done("done");
    {
        sim::Scheduler::Membership me(s, "test");
        // The sleepers are spawned in the order c, a, b with 30, 10 and 20 ms. The log must come
        // out a, b, c, each at its own deadline, so wake order follows deadlines rather than spawn
        // order.
        for (auto [name, delay] : {std::pair{"c", 30ms}, {"a", 10ms}, {"b", 20ms}}) {
            s.spawn(name, [&, name = std::string(name), delay = delay] {
                sleepFor(s, delay);
                // The sleepers run on real threads, so appends to the shared log need their own
                // mutex.
                std::lock_guard g(logMutex);
                log.emplace_back(name, s.now());
            });
        }
        // The test's 1 s deadline comes after all three sleepers' deadlines, so they have all
        // logged before it returns.
        sleepFor(s, 1s);
    }
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], (std::pair<std::string, sim::Time>{"a", 10ms}));
    EXPECT_EQ(log[1], (std::pair<std::string, sim::Time>{"b", 20ms}));
    EXPECT_EQ(log[2], (std::pair<std::string, sim::Time>{"c", 30ms}));
}

TEST(Scheduler, AWakeBeforeTheDeadlineWins) {
    sim::Scheduler s(quiet());
    sim::Scheduler::Membership me(s, "test");
    Flag flag("go");
    s.spawn("setter", [&] {
        sleepFor(s, 5ms);
        flag.set(s);
    });
    // The deadline is 1 s away, but the setter wakes the waiter at 5 ms, so the clock stops at 5
    // ms.
    flag.wait(s, s.now() + 1s);
    EXPECT_EQ(s.now(), 5ms);
    sleepFor(s, 1ms);  // lets the setter end
}

TEST(Scheduler, AlarmsFireAtTheirInstantOnTheAdvancingThread) {
    sim::Scheduler s(quiet());
    sim::Scheduler::Membership me(s, "test");
    std::vector<sim::Time> fired;
    {
        auto lk = s.lock();
        s.addAlarm(lk, 40ms, [&](sim::Scheduler::Lock& l) { fired.push_back(s.now(l)); });
        // Cancelled before its 20 ms instant, this alarm never runs. If it did, fired would start
        // with -1 ns.
        auto cancelled = s.addAlarm(lk, 20ms, [&](sim::Scheduler::Lock&) { fired.push_back(-1ns); });
        EXPECT_TRUE(s.cancelAlarm(lk, cancelled));
    }
    // This sleep is what carries the clock past 40 ms, so the remaining alarm runs during it and
    // records s.now(l) as 40 ms.
    sleepFor(s, 100ms);
    EXPECT_EQ(fired, std::vector<sim::Time>{40ms});
}

TEST(Scheduler, DeadlockNamesEveryWaiterAndReleasesThem) {
    sim::Scheduler s(quiet());
    Flag a("a-ready"), b("b-ready");
    {
        sim::Scheduler::Membership me(s, "test");
        s.spawn("first", [&] { a.wait(s); });
        s.spawn("second", [&] { b.wait(s); });
        Flag never("never");
        try {
            // first, second and test all wait untimed, and nobody can wake them. The machine fails
            // with Deadlock, and this wait throws a MachineFailure whose text lists every waiter.
            never.wait(s);
            FAIL() << "the wait should have failed";
        } catch (const sim::MachineFailure& failure) {
            EXPECT_EQ(failure.kind(), sim::FailureKind::Deadlock);
            std::string report = failure.what();
            EXPECT_NE(report.find("'first' waits for flag 'a-ready' (untimed)"), std::string::npos) << report;
            EXPECT_NE(report.find("'second' waits for flag 'b-ready' (untimed)"), std::string::npos) << report;
            EXPECT_NE(report.find("'test' waits for flag 'never'"), std::string::npos) << report;
            EXPECT_NE(report.find("seed 7"), std::string::npos) << report;
        }
    }
    // The scheduler still holds the failure after throwing it, so takeFailure returns it here.
    EXPECT_TRUE(s.takeFailure().has_value());
}

TEST(Scheduler, BudgetStopsARunawayPollingLoop) {
    sim::SchedulerOptions options = quiet();
    // The horizon is 600 s. 6000 sleeps of 100 ms reach exactly 600 s. The 6001st, due at 600.1 s,
    // fails with Budget instead of sleeping.
    options.horizon = 10min;
    sim::Scheduler s(options);
    sim::Scheduler::Membership me(s, "poller");
    int polls = 0;
    EXPECT_THROW(
        {
            for (;;) {
                sleepFor(s, 100ms);
                ++polls;
            }
        },
        sim::MachineFailure);
    EXPECT_EQ(polls, 6000);
    auto failure = s.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, sim::FailureKind::Budget);
    EXPECT_NE(failure->report.find("'poller' waits for a delay (until 600.100000000 s)"), std::string::npos)
        << failure->report;
}

// On the real clock the same hand-over works; only untimed waits are used
// here, so the test never sleeps.
TEST(Scheduler, RealClockHandsOverWithoutTimedWaits) {
    sim::SchedulerOptions options = quiet();
    options.mode = sim::ClockMode::Real;
    sim::Scheduler s(options);
    Flag ready("ready"), done("done");
    int seen = 0;
    {
        sim::Scheduler::Membership me(s, "test");
        s.spawn("worker", [&] {
            ready.wait(s);
            seen = 1;
            done.set(s);
        });
        ready.set(s);
        done.wait(s);
    }
    // joinThreads waits for the worker's thread to end before seen is read.
    s.joinThreads();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(s.realSleeps(), 0u);
}

// A participant that spins without ever waiting: the watchdog fails the
// machine (in real time: the one kind of failure that needs it), and the
// spinner sees the failure the next time it asks the machine anything.
TEST(Scheduler, WatchdogFailsAMachineThatMakesNoProgress) {
    sim::SchedulerOptions options = quiet();
    // 50 ms of real time without progress trips the watchdog.
    options.watchdog = std::chrono::milliseconds(50);
    sim::Scheduler s(options);
    {
        sim::Scheduler::Membership me(s, "spinner");
        EXPECT_THROW(
            {
                for (;;) {
                    auto lk = s.lock();
                    // checkAlive is where the spinner learns of the failure and throws. The loop
                    // has no other exit.
                    s.checkAlive(lk);
                }
            },
            sim::MachineFailure);
    }
    auto failure = s.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, sim::FailureKind::Watchdog);
    EXPECT_NE(failure->report.find("'spinner' is running"), std::string::npos) << failure->report;
}
