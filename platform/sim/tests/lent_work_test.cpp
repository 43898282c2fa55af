// Lent work: an idle daemon's queue run by the thread that wakes it while
// about to sleep. The virtual clock sees the same machine (the work runs at
// the instant it came due, as the daemon, with time standing still), but no
// real thread switch happens; the daemon's own thread takes over when asked
// or when the machine fails.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/lent_work.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/testing/sleep_for.h"

using namespace std::chrono_literals;

namespace {

// A daemon like the machine's own: a queue of routines that never block,
// run by its thread or lent. A routine marked `ownThread` asks for the
// daemon's own thread, as posted bus work does.
class Daemon {
public:
    struct Routine {
        std::function<void()> run;
        bool ownThread = false;
    };

    Daemon(sim::Scheduler& s, bool lends) : s_(s), lends_(lends) {
        s_.spawn("daemon", [this] { loop(); });
    }

    // Queues `routine`, run `delay` from now (under the mutex, from an alarm).
    void post(sim::Duration delay, Routine routine) {
        auto lk = s_.lock();
        s_.addAlarm(lk, s_.now(lk) + delay, [this, routine = std::move(routine)](sim::Scheduler::Lock& alarmLock) {
            queue_.push_back(routine);
            if (idle_ != nullptr) s_.wake(alarmLock, *idle_);
        });
    }
    void stop() {
        auto lk = s_.lock();
        stopping_ = true;
        if (idle_ != nullptr) s_.wake(lk, *idle_);
    }
    std::thread::id ownThread() {
        auto lk = s_.lock();
        return ownThread_;
    }

private:
    void loop() {
        auto lk = s_.lock();
        ownThread_ = std::this_thread::get_id();
        while (true) {
            if (queue_.empty()) {
                if (stopping_) return;
                sim::WaitRecord record;
                record.idle = true;
                record.describe = [](const void*) { return std::string("routines"); };
                idle_ = &record;
                if (lends_) sim::offerLentWork(s_, lk, record, &Daemon::runLent, this);
                try {
                    s_.block(lk, record);
                } catch (...) {
                    sim::withdrawLentWork(s_, lk, record);
                    idle_ = nullptr;
                    throw;
                }
                sim::withdrawLentWork(s_, lk, record);
                idle_ = nullptr;
                continue;
            }
            Routine routine = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            routine.run();
            lk.lock();
        }
    }
    static bool runLent(void* context, sim::WaitRecord&, sim::Scheduler::Lock& lock) {
        auto* self = static_cast<Daemon*>(context);
        while (!self->queue_.empty() && !self->queue_.front().ownThread) {
            Routine routine = std::move(self->queue_.front());
            self->queue_.pop_front();
            lock.unlock();
            routine.run();
            lock.lock();
        }
        return !self->queue_.empty() || self->stopping_;
    }

    sim::Scheduler& s_;
    bool lends_;
    std::deque<Routine> queue_;
    sim::WaitRecord* idle_ = nullptr;
    bool stopping_ = false;
    std::thread::id ownThread_;
};

// What a routine saw when it ran.
struct Seen {
    sim::Time at{};
    std::string as;
    std::thread::id thread;
};

using sim::testing::sleepFor;

sim::SchedulerOptions options() {
    sim::SchedulerOptions o;
    o.seed = 11;
    return o;
}

void shutDown(sim::Scheduler& s, Daemon& daemon) {
    daemon.stop();
    s.settle();
}

}  // namespace

// Lent or not, each routine runs at its instant as the daemon; lent, on the
// sleeping thread, with no hand-over.
TEST(LentWork, RoutinesRunAtTheirInstantAsTheDaemonOnTheSleepingThread) {
    for (bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "lent" : "own thread");
        sim::Scheduler s(options());
        sim::setLendIdleDaemons(s, lend);
        std::vector<Seen> seen;
        {
            sim::Scheduler::Membership me(s, "test");
            Daemon daemon(s, true);
            s.settle();  // the daemon idle: the test's thread advances the clock
            for (int i = 1; i <= 50; ++i) {
                daemon.post(std::chrono::microseconds(50) * i, {[&] {
                                seen.push_back({s.now(), sim::Scheduler::current()->name(),
                                                std::this_thread::get_id()});
                            }});
            }
            const std::uint64_t handOversBefore = sim::handOvers(s);
            sleepFor(s, 10ms);
            const std::uint64_t handOvers = sim::handOvers(s) - handOversBefore;
            ASSERT_EQ(seen.size(), 50u);
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(seen[i].at, std::chrono::microseconds(50) * (i + 1));
                EXPECT_EQ(seen[i].as, "daemon");
                EXPECT_EQ(seen[i].thread, lend ? std::this_thread::get_id() : daemon.ownThread());
            }
            EXPECT_EQ(s.now(), sim::Time(10ms));
            if (lend) {
                EXPECT_EQ(handOvers, 0u);
                EXPECT_EQ(sim::lentRuns(s), 50u);
            } else {
                EXPECT_GE(handOvers, 1u);
                EXPECT_EQ(sim::lentRuns(s), 0u);
            }
            shutDown(s, daemon);
        }
        s.joinThreads();
        EXPECT_FALSE(s.failed());
    }
}

// Work only the daemon's own thread may run wakes that thread, in order
// after the lent routines before it.
TEST(LentWork, WorkForTheOwnThreadWakesIt) {
    sim::Scheduler s(options());
    std::vector<std::pair<int, std::thread::id>> ran;
    {
        sim::Scheduler::Membership me(s, "test");
        Daemon daemon(s, true);
        s.settle();
        auto record = [&](int n) { return [&ran, n] { ran.emplace_back(n, std::this_thread::get_id()); }; };
        daemon.post(1ms, {record(1)});
        daemon.post(2ms, {record(2), true});
        daemon.post(3ms, {record(3)});
        sleepFor(s, 5ms);
        ASSERT_EQ(ran.size(), 3u);
        EXPECT_EQ(ran[0], std::make_pair(1, std::this_thread::get_id()));
        EXPECT_EQ(ran[1], std::make_pair(2, daemon.ownThread()));
        EXPECT_EQ(ran[2].first, 3);
        shutDown(s, daemon);
    }
    s.joinThreads();
    EXPECT_FALSE(s.failed());
}

// A lent routine that throws fails the machine in the daemon's name, like one
// on its own thread; the daemon's thread is released and ends, and the
// sleeping thread sees the failure.
TEST(LentWork, ALentRoutineThatThrowsFailsTheMachineInTheDaemonsName) {
    sim::Scheduler s(options());
    {
        sim::Scheduler::Membership me(s, "test");
        Daemon daemon(s, true);
        s.settle();
        daemon.post(1ms, {[] { throw std::runtime_error("broken routine"); }});
        EXPECT_THROW(sleepFor(s, 5ms), sim::MachineFailure);
        s.awaitOthersAfterFailure();
    }
    s.joinThreads();
    auto failure = s.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, sim::FailureKind::Unhandled);
    EXPECT_NE(failure->report.find("thread 'daemon' ended with an exception: broken routine"), std::string::npos)
        << failure->report;
}

// A lent routine may not wait: the daemon's own wait is in progress on its
// own thread. The machine fails naming the daemon instead of corrupting it.
TEST(LentWork, ALentRoutineThatWaitsFailsTheMachine) {
    sim::Scheduler s(options());
    {
        sim::Scheduler::Membership me(s, "test");
        Daemon daemon(s, true);
        s.settle();
        daemon.post(1ms, {[&s] { sleepFor(s, 1ms); }});
        EXPECT_THROW(sleepFor(s, 5ms), sim::MachineFailure);
        s.awaitOthersAfterFailure();
    }
    s.joinThreads();
    auto failure = s.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->report.find("a routine of 'daemon' run by another thread tried to wait"), std::string::npos)
        << failure->report;
}

// The report names a stress run's own seed and cycle when one is set.
TEST(LentWork, TheReportCarriesItsNote) {
    sim::Scheduler s(options());
    sim::setReportNote(s, "stress seed 5, cycle 3");
    auto lk = s.lock();
    EXPECT_NE(s.report(lk).find("seed 11\nstress seed 5, cycle 3\n"), std::string::npos) << s.report(lk);
}
