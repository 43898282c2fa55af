// The machine's scheduler: one virtual clock and the threads that take part
// in it (participants). Virtual time stands still while any participant runs;
// when every participant is blocked, the clock jumps to the earliest deadline
// (a timed wait or an alarm) and wakes what is due. Every participant blocked
// with nothing due is a deadlock and fails the machine with a report of every
// waiter. The same interface can run on the real steady clock.
//
// Rules that keep it free of races:
//  - one mutex (lock()) guards the clock, the participants and their waits;
//    the kernel's dispatcher objects keep their state under it too;
//  - a waker counts its wakee runnable (wake()) under that mutex before the
//    wakee can run, and a thread that blocks uncounts itself in the same lock
//    hold (block());
//  - spawn() counts the child before it returns; a participant that ends
//    uncounts itself;
//  - alarm actions run under the mutex on the thread that advances time and
//    may only wake (never block or call out).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/failure.h"
#include "platform/sim/time.h"

namespace sim {

enum class ClockMode { Virtual, Real };

struct SchedulerOptions {
    ClockMode mode = ClockMode::Virtual;
    // Virtual time may not pass this instant; an advance beyond it fails the
    // machine (a polling loop that never ends).
    Duration horizon = std::chrono::hours(1);
    // Real time without any progress (no participant blocked, woke or ended)
    // while a participant runs; then the machine fails. After as long again
    // with still no progress, the process prints the report and aborts,
    // because a participant that never calls into the machine cannot be
    // stopped any other way. Zero disables the watchdog.
    std::chrono::milliseconds watchdog = std::chrono::seconds(120);
    // Seed of every random choice in the machine; printed in failure reports.
    std::uint64_t seed = 0;
};

class Scheduler;
class Participant;

// What a blocked participant waits for. The blocking thread fills in the
// request half, the scheduler the outcome.
struct WaitRecord {
    enum class Outcome { Pending, Satisfied, TimedOut };

    // Request.
    std::optional<Time> deadline;  // none: untimed
    // A daemon waiting for work: not counted as stuck in a deadlock and not
    // in the way of settle().
    bool idle = false;
    // Renders what is waited for ("notification event 'ready'"); called under
    // the scheduler's mutex when a report is written.
    std::string (*describe)(const void* context) = nullptr;
    const void* describeContext = nullptr;

    // Outcome.
    Outcome outcome = Outcome::Pending;
    int index = -1;  // which of several objects satisfied the wait

    // Scheduler's bookkeeping.
    Participant* who = nullptr;
    std::optional<std::pair<Time, std::uint64_t>> deadlineKey;
};

// One thread's membership of the machine.
class Participant {
public:
    const std::string& name() const { return name_; }
    Scheduler& scheduler() const { return *scheduler_; }
    // Free slot for the layer above (the kernel keeps its thread state here).
    void* userData = nullptr;

private:
    friend class Scheduler;
    Participant(Scheduler* scheduler, std::string name, std::uint64_t id)
        : scheduler_(scheduler), name_(std::move(name)), id_(id) {}

    Scheduler* scheduler_;
    std::string name_;
    std::uint64_t id_;
    std::condition_variable cv_;
    WaitRecord* wait_ = nullptr;
    bool runnable_ = true;
    bool spawned_ = false;  // a thread of spawn(), as opposed to a Membership
    std::function<void(std::unique_lock<std::mutex>&)> onExit_;
};

class Scheduler {
public:
    using Lock = std::unique_lock<std::mutex>;
    using AlarmId = std::pair<Time, std::uint64_t>;

    explicit Scheduler(SchedulerOptions options = {});
    // Every participant must have left; spawned threads are joined here.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Lock lock() { return Lock(mutex_); }
    Time now();
    Time now(const Lock&) const;
    ClockMode mode() const { return options_.mode; }
    std::uint64_t seed() const { return options_.seed; }

    // The participant running on the calling thread, or null.
    static Participant* current();

    // RAII membership for a thread the machine did not create (a test's own
    // thread, the lab's main thread). A thread already taking part is left
    // as it is.
    class Membership {
    public:
        Membership(Scheduler& scheduler, std::string name);
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        Scheduler* scheduler_ = nullptr;
        Participant* participant_ = nullptr;
    };

    // Starts a participant thread running `body`; it is counted runnable
    // before spawn returns. `onExit` runs under the mutex when the body has
    // returned (or thrown), before the thread stops counting: the place to
    // wake those who wait for its end. `setup` runs on the new thread before
    // the body, to give it thread-local state.
    void spawn(std::string name, std::function<void()> body, std::function<void(Lock&)> onExit = {},
               std::function<void(Participant&)> setup = {});

    // On a failed machine: waits (for real; they are all released) until
    // every participant but the caller has left, so nothing runs on in the
    // background while the caller cleans up. No-op on a healthy machine.
    void awaitOthersAfterFailure();

    // Waits (for real) until every thread spawn() started has returned. For
    // the machine's shutdown, from a thread that no longer takes part, when
    // the remaining threads have been told to end (or the machine failed).
    void joinThreads();

    // Blocks the calling participant until wake() or its deadline. Throws
    // MachineFailure when the machine fails (before or during the wait).
    void block(Lock& lock, WaitRecord& record);
    // Satisfies a pending wait with `index`; false when it was no longer
    // pending (already woken or timed out).
    bool wake(Lock& lock, WaitRecord& record, int index = 0);

    // Runs `fire` under the mutex when virtual time reaches `when` (on real
    // time: when the steady clock does). `fire` may only wake.
    AlarmId addAlarm(Lock& lock, Time when, std::function<void(Lock&)> fire);
    bool cancelAlarm(Lock& lock, AlarmId id);

    // Blocks the caller until every other participant is blocked in a wait
    // with no deadline or an idle one: the work in flight is done, time
    // advancing as it needs. Alarms (periodic timers) do not keep it waiting.
    void settle();

    // Fails the machine (the first failure wins) and throws MachineFailure.
    [[noreturn]] void fail(Lock& lock, FailureKind kind, const std::string& message);
    // Fails the machine without throwing (for threads that are ending and
    // for the machine's own shutdown).
    void failQuietly(Lock& lock, FailureKind kind, const std::string& message);
    // Throws MachineFailure when the machine has failed.
    void checkAlive(const Lock& lock) const;
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::optional<Failure> failure();
    // The failure, marked as seen: the machine will not report it again when
    // it shuts down.
    std::optional<Failure> takeFailure();
    bool failureUnseen();

    // Every participant and what it waits for.
    std::string report(const Lock& lock) const;
    std::vector<std::string> participantNames(const Lock& lock) const;
    std::size_t participantCount(const Lock&) const { return participants_.size(); }

    void setHorizon(Duration horizon);
    Duration horizon() const { return options_.horizon; }

    // Counters: time advances, and real timed waits by participants (zero on
    // the virtual clock).
    std::uint64_t advances() const { return advances_.load(); }
    std::uint64_t realSleeps() const { return realSleeps_.load(); }

    // The machine's random source, seeded by options.seed.
    std::uint64_t random();

    // Free slot for the machine's services (the kernel world).
    void* services = nullptr;

private:
    struct Alarm {
        std::function<void(Lock&)> fire;
    };
    struct DeadlineEntry {
        WaitRecord* waiter = nullptr;  // a timed wait, or
        Alarm alarm;                   // an alarm
    };

    Participant* enroll(Lock& lock, std::string name);
    void leave(Lock& lock, Participant* participant);
    void makeRunnable(Participant* participant);
    void reapFinished(Lock& lock);
    void advance(Lock& lock);
    bool anyStuckWaiter() const;
    bool othersSettled(const Participant* self) const;
    void watchdogLoop();
    void realAlarmLoop();
    std::string describeWait(const WaitRecord& record) const;

    SchedulerOptions options_;
    mutable std::mutex mutex_;
    Time now_{0};
    std::chrono::steady_clock::time_point realStart_;
    std::set<Participant*> participants_;  // owned
    // Spawned participants that have left; their threads are joined (and
    // they are deleted) at the next spawn or at joinThreads().
    std::vector<Participant*> finished_;
    int runnable_ = 0;
    std::map<std::pair<Time, std::uint64_t>, DeadlineEntry> deadlines_;
    std::uint64_t sequence_ = 0;
    std::uint64_t nextParticipantId_ = 1;

    std::atomic<bool> failed_{false};
    std::optional<Failure> failure_;
    bool failureSeen_ = false;

    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint64_t> advances_{0};
    std::atomic<std::uint64_t> realSleeps_{0};

    std::mutex randomMutex_;
    std::mt19937_64 random_;

    std::map<Participant*, std::thread> threads_;
    std::condition_variable serviceCv_;  // wakes the watchdog and the real-time alarm thread
    bool stopping_ = false;
    std::thread watchdog_;
    std::thread realAlarms_;

    // settle(): the waiting participant and its record.
    WaitRecord* settleWaiter_ = nullptr;
};

}  // namespace sim
