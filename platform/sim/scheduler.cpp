/*
 * Runs the participants of a simulated machine, each on its own OS thread, and moves a virtual
 * clock only when none of them is runnable. A participant enters through Membership or spawn,
 * waits in block() on a WaitRecord, and is released by wake(), by its deadline in advance(), or by
 * a failure. Alarms fire from advance() on the virtual clock and from realAlarmLoop on the real
 * one. State is guarded by mutex_, and runnable_ counts the participants not blocked. A
 * per-scheduler side table holds lent work, which lets a thread about to sleep run an idle
 * daemon's queue itself, and failQuietly keeps the first failure and releases every waiter.
 */
#include "platform/sim/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "platform/sim/lent_work.h"

namespace sim {
namespace {

// The participant this thread acts as, which Scheduler::current() returns; while it runs lent
// work, this is the daemon.
thread_local Participant* tCurrent = nullptr;
// The participant whose OS thread this is: tCurrent but while the thread runs
// a daemon's lent work.
thread_local Participant* tSelf = nullptr;
// Whether a daemon this thread wakes may be lent to it: while it is about to
// sleep (advancing the clock from block()) or runs lent work, so that it
// runs the daemon's queue before it sleeps.
thread_local bool tTakesLent = false;

// Sets tTakesLent for a scope and restores the earlier value on exit, so a nested scope does not
// clear it early.
class TakesLentScope {
public:
    TakesLentScope() : previous_(tTakesLent) { tTakesLent = true; }
    ~TakesLentScope() { tTakesLent = previous_; }
    TakesLentScope(const TakesLentScope&) = delete;
    TakesLentScope& operator=(const TakesLentScope&) = delete;

private:
    bool previous_;
};

// Per machine: the daemons' offers of lent work, the report's note and the
// counters. Kept beside the scheduler, found by its address.
struct LentOffer {
    LentRunner run = nullptr;
    void* context = nullptr;
    // Idle while the daemon's wait is only offered, Queued once wake() has put it on the lent
    // deque, and Running while a runner executes it; wake() lends only an Idle offer.
    enum class State { Idle, Queued, Running } state = State::Idle;
};

struct SideState {
    // Under the scheduler's mutex.
    std::unordered_map<const WaitRecord*, LentOffer> offers;
    std::deque<WaitRecord*> lent;  // offers woken for the sleeping thread to run
    bool lend = true;
    std::string note;
    // Atomic, so handOvers() and lentRuns() read them without the mutex.
    std::atomic<std::uint64_t> handOvers{0};
    std::atomic<std::uint64_t> lentRuns{0};
};

// Guards gSides; most lookups are answered by the per-thread cache in side().
std::mutex gSidesMutex;
std::unordered_map<const Scheduler*, std::unique_ptr<SideState>> gSides;
// Bumped when a machine goes away, so no thread keeps a stale lookup.
std::atomic<std::uint64_t> gSidesGeneration{0};
// The thread's last side() lookup, valid only while its generation still matches gSidesGeneration.
thread_local const Scheduler* tSideFor = nullptr;
thread_local SideState* tSide = nullptr;
thread_local std::uint64_t tSideGeneration = 0;

// Serves from the thread's cache when it is for the same scheduler and no machine has been
// destroyed since, and otherwise looks up under gSidesMutex. The generation check keeps a new
// machine at a freed machine's address from getting the old pointer. at() throws for a scheduler
// that is not registered.
SideState& side(const Scheduler* scheduler) {
    const std::uint64_t generation = gSidesGeneration.load(std::memory_order_acquire);
    if (tSideFor == scheduler && tSideGeneration == generation) return *tSide;
    std::lock_guard lk(gSidesMutex);
    tSide = gSides.at(scheduler).get();
    tSideFor = scheduler;
    // Relaxed suffices: the value is read under gSidesMutex, which the destructor holds while it
    // bumps it.
    tSideGeneration = gSidesGeneration.load(std::memory_order_relaxed);
    return *tSide;
}

void printUnseenFailure(const Failure& failure) { std::fprintf(stderr, "%s\n", failure.report.c_str()); }

std::atomic<UnseenFailureHandler> gUnseenFailureHandler{&printUnseenFailure};

}  // namespace

// A null handler restores the default, which prints to stderr.
void setUnseenFailureHandler(UnseenFailureHandler handler) {
    gUnseenFailureHandler.store(handler ? handler : &printUnseenFailure);
}

void reportUnseenFailure(const Failure& failure) { gUnseenFailureHandler.load()(failure); }

const char* toString(FailureKind kind) {
    switch (kind) {
        case FailureKind::Deadlock: return "deadlock";
        case FailureKind::Budget: return "virtual-time budget exhausted";
        case FailureKind::Verifier: return "verifier";
        case FailureKind::Watchdog: return "watchdog";
        case FailureKind::Unhandled: return "unhandled exception";
    }
    // Reached only for a value outside the enum.
    return "failure";
}

// Splits the absolute value into whole seconds and nine-digit nanoseconds, with the sign in front:
// -1500000000 ns prints "-1.500000000 s", and 42 ns prints "0.000000042 s".
std::string formatTime(Time time) {
    auto ns = time.count();
    return fmt::format("{}{}.{:09} s", ns < 0 ? "-" : "", std::llabs(ns) / 1000000000, std::llabs(ns) % 1000000000);
}

// The Lock parameter shows that the caller holds the mutex. A new offer for the same record
// replaces the old one and starts Idle.
void offerLentWork(Scheduler& scheduler, const Scheduler::Lock&, WaitRecord& record, LentRunner run, void* context) {
    side(&scheduler).offers[&record] = LentOffer{run, context};
}

void withdrawLentWork(Scheduler& scheduler, const Scheduler::Lock&, WaitRecord& record) {
    side(&scheduler).offers.erase(&record);
}

// Takes the mutex because wake() reads lend under it.
void setLendIdleDaemons(Scheduler& scheduler, bool lend) {
    auto lk = scheduler.lock();
    side(&scheduler).lend = lend;
}

std::uint64_t handOvers(Scheduler& scheduler) { return side(&scheduler).handOvers.load(); }
std::uint64_t lentRuns(Scheduler& scheduler) { return side(&scheduler).lentRuns.load(); }

void setReportNote(Scheduler& scheduler, std::string note) {
    auto lk = scheduler.lock();
    side(&scheduler).note = std::move(note);
}

// The side state is registered before the service threads start. The watchdog runs only for a
// positive limit, and realAlarmLoop only on the real clock.
Scheduler::Scheduler(SchedulerOptions options)
    : options_(options), realStart_(std::chrono::steady_clock::now()), random_(options.seed) {
    {
        std::lock_guard lk(gSidesMutex);
        gSides[this] = std::make_unique<SideState>();
    }
    if (options_.watchdog.count() > 0) watchdog_ = std::thread([this] { watchdogLoop(); });
    if (options_.mode == ClockMode::Real) realAlarms_ = std::thread([this] { realAlarmLoop(); });
}

Scheduler::~Scheduler() {
    {
        Lock lk(mutex_);
        // stopping_ ends the watchdog and alarm loops. Participants still enrolled count as a
        // verifier failure, which also releases their waits so their threads can end and be joined
        // below.
        stopping_ = true;
        if (!participants_.empty()) {
            std::string names;
            for (auto* p : participants_) names += fmt::format(" '{}'", p->name());
            failQuietly(lk, FailureKind::Verifier,
                        fmt::format("machine destroyed while participants remain:{}", names));
        }
    }
    serviceCv_.notify_all();
    // Joined after the mutex is released, since each ending thread takes it in leave().
    for (auto& [participant, thread] : threads_) {
        if (thread.joinable()) thread.join();
    }
    if (watchdog_.joinable()) watchdog_.join();
    if (realAlarms_.joinable()) realAlarms_.join();
    for (auto* p : participants_) delete p;
    for (auto* p : finished_) delete p;
    // A failure never taken through takeFailure goes to the unseen-failure handler.
    if (failure_ && !failureSeen_) reportUnseenFailure(*failure_);
    std::lock_guard lk(gSidesMutex);
    // The bump makes every thread's cached side() pointer stale.
    gSides.erase(this);
    gSidesGeneration.fetch_add(1, std::memory_order_release);
}

// On a failed machine, waits until every participant but the caller has left, woken by leave()'s
// notify. Returns at once if the machine has not failed.
void Scheduler::awaitOthersAfterFailure() {
    Lock lk(mutex_);
    if (!failed()) return;
    serviceCv_.wait(lk, [&] {
        for (Participant* p : participants_) {
            if (p != tCurrent) return false;
        }
        return true;
    });
}

// Only for threads outside the machine. The thread map is swapped out under the mutex and joined
// without it, because each ending thread needs the mutex in leave(); the finished participants are
// deleted afterwards.
void Scheduler::joinThreads() {
    if (tCurrent != nullptr) throw std::logic_error("joinThreads() from a participant of the machine");
    std::map<Participant*, std::thread> threads;
    std::vector<Participant*> finished;
    {
        Lock lk(mutex_);
        threads.swap(threads_);
    }
    for (auto& [participant, thread] : threads) {
        if (thread.joinable()) thread.join();
    }
    {
        Lock lk(mutex_);
        finished.swap(finished_);
    }
    for (auto* p : finished) delete p;
}

void Scheduler::reapFinished(Lock&) {
    // A finished thread has left under the mutex and does nothing after
    // releasing it, so joining here waits only for it to return.
    for (Participant* p : finished_) {
        auto it = threads_.find(p);
        if (it != threads_.end()) {
            it->second.join();
            threads_.erase(it);
        }
        delete p;
    }
    finished_.clear();
}

Time Scheduler::now() {
    Lock lk(mutex_);
    return now(lk);
}

// On the real clock, the steady-clock time since construction; on the virtual clock, now_, which
// only advance() moves.
Time Scheduler::now(const Lock&) const {
    if (options_.mode == ClockMode::Real) {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - realStart_);
    }
    return now_;
}

Participant* Scheduler::current() { return tCurrent; }

// A new participant counts as runnable because its thread is running, and progress_ tells the
// watchdog that something happened.
Participant* Scheduler::enroll(Lock&, std::string name) {
    auto* participant = new Participant(this, std::move(name), nextParticipantId_++);
    participants_.insert(participant);
    ++runnable_;
    ++progress_;
    return participant;
}

// onExit runs first, under the mutex. If the leaver was the last runnable participant, time
// advances so waiters still reach their deadlines. Spawned participants are only queued for join
// and delete; a Membership deletes its own.
void Scheduler::leave(Lock& lk, Participant* participant) {
    if (participant->onExit_) participant->onExit_(lk);
    participants_.erase(participant);
    if (participant->runnable_) --runnable_;
    ++progress_;
    if (participant->spawned_) finished_.push_back(participant);
    if (runnable_ == 0) advance(lk);
    serviceCv_.notify_all();
}

// Enrolls the calling thread for the Membership's lifetime. A thread already in this machine is
// not enrolled again, and the destructor then does nothing; a thread that belongs to another
// machine is refused.
Scheduler::Membership::Membership(Scheduler& scheduler, std::string name) {
    if (tCurrent != nullptr) {
        if (&tCurrent->scheduler() != &scheduler) {
            throw std::logic_error("a thread can take part in one machine at a time");
        }
        return;
    }
    Lock lk(scheduler.mutex_);
    scheduler_ = &scheduler;
    participant_ = scheduler.enroll(lk, std::move(name));
    tCurrent = participant_;
    tSelf = participant_;
}

Scheduler::Membership::~Membership() {
    if (participant_ == nullptr) return;
    Lock lk(scheduler_->mutex_);
    // The thread-locals are cleared before leaving, as the participant is deleted right after.
    tCurrent = nullptr;
    tSelf = nullptr;
    scheduler_->leave(lk, participant_);
    delete participant_;
}

// Refused on a failed machine. Finished threads are joined first so threads_ does not keep
// growing. The participant is enrolled and counted runnable before its thread starts, so time
// cannot advance before the body begins. A MachineFailure ends the thread quietly, and any other
// exception fails the machine as Unhandled; either way the thread leaves under the mutex.
void Scheduler::spawn(std::string name, std::function<void()> body, std::function<void(Lock&)> onExit,
                      std::function<void(Participant&)> setup) {
    Lock lk(mutex_);
    checkAlive(lk);
    reapFinished(lk);
    Participant* participant = enroll(lk, std::move(name));
    participant->spawned_ = true;
    participant->onExit_ = std::move(onExit);
    threads_.emplace(participant, std::thread([this, participant, body = std::move(body), setup = std::move(setup)] {
        tCurrent = participant;
        tSelf = participant;
        try {
            if (setup) setup(*participant);
            body();
        } catch (const MachineFailure&) {
            // The machine has failed; its report says why. The thread just ends.
        } catch (const std::exception& e) {
            Lock inner(mutex_);
            failQuietly(inner, FailureKind::Unhandled,
                        fmt::format("thread '{}' ended with an exception: {}", participant->name(), e.what()));
        } catch (...) {
            Lock inner(mutex_);
            failQuietly(inner, FailureKind::Unhandled,
                        fmt::format("thread '{}' ended with an unknown exception", participant->name()));
        }
        Lock inner(mutex_);
        tCurrent = nullptr;
        tSelf = nullptr;
        leave(inner, participant);
    }));
}

// Counts the participant as runnable and signals its thread. The count rises unconditionally, so
// callers pass only a participant not already counted. A wake of any participant but this thread's
// own needs another OS thread and is counted as a hand-over.
void Scheduler::makeRunnable(Participant* participant) {
    participant->runnable_ = true;
    ++runnable_;
    ++progress_;
    if (participant != tSelf) side(this).handOvers.fetch_add(1, std::memory_order_relaxed);
    participant->cv_.notify_one();
}

// Blocks the calling participant until its record is satisfied, times out, or the machine fails,
// advancing time if it was the last runnable one. A lent routine may not block; it is recognised
// by tCurrent differing from tSelf.
void Scheduler::block(Lock& lk, WaitRecord& record) {
    Participant* me = tCurrent;
    if (me == nullptr || &me->scheduler() != this) {
        throw std::logic_error("a thread outside the machine tried to wait in it");
    }
    if (me != tSelf) {
        throw std::logic_error(fmt::format("a routine of '{}' run by another thread tried to wait", me->name()));
    }
    checkAlive(lk);
    record.who = me;
    record.outcome = WaitRecord::Outcome::Pending;
    record.index = -1;
    if (record.deadline) {
        // A deadline already passed times out at once, and the participant keeps its runnable
        // count.
        if (*record.deadline <= now(lk)) {
            record.outcome = WaitRecord::Outcome::TimedOut;
            return;
        }
        // The sequence number makes each key unique and orders equal deadlines by registration.
        auto key = std::make_pair(*record.deadline, sequence_++);
        deadlines_.emplace(key, DeadlineEntry{&record, {}});
        record.deadlineKey = key;
        if (options_.mode == ClockMode::Real) serviceCv_.notify_all();
    }
    // From here on the participant is blocked: runnable_ drops, and the watchdog sees progress.
    me->wait_ = &record;
    me->runnable_ = false;
    --runnable_;
    ++progress_;

    // Runs the daemons' queues lent to this thread (see lent_work.h), each
    // as its daemon; a daemon whose queue is done goes back to its idle wait
    // as if its own thread had run it, and may let time advance again.
    auto runLentWork = [this, &lk] {
        SideState& sd = side(this);
        while (!sd.lent.empty()) {
            WaitRecord& daemonWait = *sd.lent.front();
            sd.lent.pop_front();
            Participant* daemon = daemonWait.who;
            LentOffer& offer = sd.offers.at(&daemonWait);
            bool handBack = true;
            if (!failed()) {
                offer.state = LentOffer::State::Running;
                sd.lentRuns.fetch_add(1, std::memory_order_relaxed);
                Participant* const self = tCurrent;
                // The routine runs as the daemon, so Scheduler::current() returns the daemon and
                // block()'s tSelf check refuses any wait.
                tCurrent = daemon;
                try {
                    // The runner may release the mutex around each routine; the mutex is retaken
                    // before any state changes below.
                    handBack = offer.run(offer.context, daemonWait, lk);
                } catch (const MachineFailure&) {
                    // Failed in the routine; the daemon's thread is released.
                } catch (const std::exception& e) {
                    if (!lk.owns_lock()) lk.lock();
                    failQuietly(lk, FailureKind::Unhandled,
                                fmt::format("thread '{}' ended with an exception: {}", daemon->name(), e.what()));
                } catch (...) {
                    if (!lk.owns_lock()) lk.lock();
                    failQuietly(lk, FailureKind::Unhandled,
                                fmt::format("thread '{}' ended with an unknown exception", daemon->name()));
                }
                if (!lk.owns_lock()) lk.lock();
                tCurrent = self;
            }
            offer.state = LentOffer::State::Idle;
            if (handBack || failed()) {
                // Its own thread takes over; it counts as runnable already.
                if (daemonWait.outcome == WaitRecord::Outcome::Pending && !failed()) {
                    daemonWait.outcome = WaitRecord::Outcome::Satisfied;
                    daemonWait.index = 0;
                }
                sd.handOvers.fetch_add(1, std::memory_order_relaxed);
                daemon->cv_.notify_all();
            } else {
                // The daemon returns to its idle wait and stops counting as runnable. If nothing
                // else is runnable, time advances, which may queue more lent work for this same
                // loop.
                daemon->runnable_ = false;
                --runnable_;
                ++progress_;
                if (runnable_ == 0) advance(lk);
            }
        }
    };
    {
        // While the scope lasts, wakes made by advance() or by lent routines may be lent to this
        // thread rather than waking other threads.
        TakesLentScope takesLent;
        if (runnable_ == 0) advance(lk);
        runLentWork();
    }

    while (record.outcome == WaitRecord::Outcome::Pending && !failed()) {
        // On the real clock a timed wait times itself out. Only a timeout with the record still
        // pending and the steady clock past the deadline counts; any other return just waits
        // again.
        if (options_.mode == ClockMode::Real && record.deadline) {
            ++realSleeps_;
            auto until = realStart_ + *record.deadline;
            if (me->cv_.wait_until(lk, until) == std::cv_status::timeout &&
                record.outcome == WaitRecord::Outcome::Pending && std::chrono::steady_clock::now() >= until) {
                deadlines_.erase(*record.deadlineKey);
                record.deadlineKey.reset();
                record.outcome = WaitRecord::Outcome::TimedOut;
                makeRunnable(me);
            }
        } else {
            me->cv_.wait(lk);
        }
    }
    // After waking, if a runner is still executing this participant's own lent work (possible
    // after a failure), it waits for that run to end. A queued but unrun offer is taken off the
    // lent deque so that no thread runs it later.
    if (SideState& sd = side(this); !sd.offers.empty()) {
        // On a failed machine another thread may still run our lent work
        // as us: it ends before we go on (and maybe leave).
        auto offer = sd.offers.find(&record);
        while (offer != sd.offers.end() && offer->second.state == LentOffer::State::Running) {
            me->cv_.wait(lk);
            offer = sd.offers.find(&record);
        }
        if (offer != sd.offers.end() && offer->second.state == LentOffer::State::Queued) {
            sd.lent.erase(std::find(sd.lent.begin(), sd.lent.end(), &record));
            offer->second.state = LentOffer::State::Idle;
        }
    }
    me->wait_ = nullptr;
    if (record.outcome == WaitRecord::Outcome::Pending) {
        // Released by a failure of the machine.
        if (record.deadlineKey) {
            deadlines_.erase(*record.deadlineKey);
            record.deadlineKey.reset();
        }
        // Counted runnable again before checkAlive throws, so leave() later uncounts it exactly
        // once.
        if (!me->runnable_) makeRunnable(me);
        checkAlive(lk);
    }
}

// Satisfies a pending wait, records index as the wake that released it, and withdraws its deadline
// so advance() will not time it out. Returns false for a wait already decided or never begun.
bool Scheduler::wake(Lock&, WaitRecord& record, int index) {
    if (record.outcome != WaitRecord::Outcome::Pending || record.who == nullptr) return false;
    if (SideState& sd = side(this); !sd.offers.empty()) {
        auto offer = sd.offers.find(&record);
        if (offer != sd.offers.end()) {
            // Lent already: the thread running its queue takes what was queued.
            if (offer->second.state != LentOffer::State::Idle) return false;
            // Lent to this thread, which is about to sleep, unless it is the
            // daemon's own (then the wake costs no switch anyway).
            if (tTakesLent && sd.lend && options_.mode == ClockMode::Virtual && !failed() && record.who != tSelf) {
                // A lent wake leaves the outcome Pending: the daemon stays in its idle wait while
                // counted runnable, and the waking thread runs its queue in block().
                offer->second.state = LentOffer::State::Queued;
                record.who->runnable_ = true;
                ++runnable_;
                ++progress_;
                sd.lent.push_back(&record);
                return true;
            }
        }
    }
    record.outcome = WaitRecord::Outcome::Satisfied;
    record.index = index;
    if (record.deadlineKey) {
        deadlines_.erase(*record.deadlineKey);
        record.deadlineKey.reset();
    }
    makeRunnable(record.who);
    return true;
}

// The (time, sequence) key doubles as the AlarmId, so ids are unique and alarms due at the same
// time fire in the order they were added; fire runs under the mutex.
Scheduler::AlarmId Scheduler::addAlarm(Lock&, Time when, std::function<void(Lock&)> fire) {
    auto key = std::make_pair(when, sequence_++);
    deadlines_.emplace(key, DeadlineEntry{nullptr, Alarm{std::move(fire)}});
    if (options_.mode == ClockMode::Real) serviceCv_.notify_all();
    return key;
}

// Refuses an id already fired or cancelled, and an id that names a timed wait.
bool Scheduler::cancelAlarm(Lock&, AlarmId id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end() || it->second.waiter != nullptr) return false;
    deadlines_.erase(it);
    return true;
}

// Idle waits, such as a daemon's, are not stuck: a machine with only idle waiters and nothing due
// is at rest rather than deadlocked.
bool Scheduler::anyStuckWaiter() const {
    for (auto* p : participants_) {
        if (p->wait_ != nullptr && !p->wait_->idle) return true;
    }
    return false;
}

// The others are settled when none is runnable and none is in a non-idle timed wait; idle waits
// and untimed waits both count as settled.
bool Scheduler::othersSettled(const Participant* self) const {
    for (auto* p : participants_) {
        if (p == self) continue;
        if (p->runnable_) return false;
        if (p->wait_ != nullptr && !p->wait_->idle && p->wait_->deadline) return false;
    }
    return true;
}

// Runs while nothing is runnable. Each pass first lets a pending settle() return, then moves the
// clock to the earliest deadline and serves everything due there. With deadlines at 5, 5 and 8 ms
// and now at 0, one pass moves to 5 ms and serves both 5 ms entries in registration order; if
// neither made anyone runnable, the next pass moves to 8 ms.
void Scheduler::advance(Lock& lk) {
    while (runnable_ == 0 && !failed()) {
        if (settleWaiter_ != nullptr && othersSettled(settleWaiter_->who)) {
            wake(lk, *settleWaiter_);
            return;
        }
        if (options_.mode == ClockMode::Real) {
            // Real time passes by itself; only a wait with nothing ahead of it is stuck.
            if (deadlines_.empty() && anyStuckWaiter()) {
                failQuietly(lk, FailureKind::Deadlock, "deadlock: every participant is blocked and nothing is due");
            }
            return;
        }
        if (deadlines_.empty()) {
            if (anyStuckWaiter()) {
                failQuietly(lk, FailureKind::Deadlock, "deadlock: every participant is blocked and nothing is due");
            }
            return;
        }
        Time next = deadlines_.begin()->first.first;
        // A deadline past the horizon fails the machine instead of being reached.
        if (next > options_.horizon) {
            failQuietly(lk, FailureKind::Budget,
                        fmt::format("virtual-time budget exhausted: the next deadline ({}) lies beyond the horizon ({})",
                                    formatTime(next), formatTime(options_.horizon)));
            return;
        }
        if (next > now_) {
            now_ = next;
            ++advances_;
        }
        while (!deadlines_.empty() && deadlines_.begin()->first.first <= now_) {
            // Extracted before it is served, since an alarm may add or cancel deadlines, which
            // would invalidate an iterator.
            auto node = deadlines_.extract(deadlines_.begin());
            DeadlineEntry& entry = node.mapped();
            if (entry.waiter != nullptr) {
                WaitRecord& record = *entry.waiter;
                record.deadlineKey.reset();
                // A wait that was already decided keeps its outcome.
                if (record.outcome == WaitRecord::Outcome::Pending) {
                    record.outcome = WaitRecord::Outcome::TimedOut;
                    makeRunnable(record.who);
                }
            } else {
                entry.alarm.fire(lk);
            }
        }
    }
}

// Blocks the caller until advance() finds nothing runnable and the others settled. Only one settle
// may run at a time, and the Reset guard clears settleWaiter_ on every exit, including a
// MachineFailure thrown from block().
void Scheduler::settle() {
    Participant* me = tCurrent;
    if (me == nullptr || &me->scheduler() != this) throw std::logic_error("settle() from outside the machine");
    Lock lk(mutex_);
    checkAlive(lk);
    if (settleWaiter_ != nullptr) throw std::logic_error("settle() is already in progress on another thread");
    WaitRecord record;
    record.describe = [](const void*) { return std::string("the machine to settle"); };
    settleWaiter_ = &record;
    struct Reset {
        WaitRecord*& slot;
        ~Reset() { slot = nullptr; }
    } reset{settleWaiter_};
    // A machine already at rest: the check in advance() runs only when the
    // last runnable participant blocks, which is us, now.
    block(lk, record);
}

// Only the first failure is kept. Its report is built before the flag is set. Every participant's
// condition variable and serviceCv_ are then notified, so blocked waits, awaitOthersAfterFailure
// and the service loops re-check. Does not throw.
void Scheduler::failQuietly(Lock& lk, FailureKind kind, const std::string& message) {
    if (failed()) return;
    std::string report = fmt::format("machine failure ({}): {}\n", toString(kind), message);
    report += this->report(lk);
    failure_ = Failure{kind, std::move(report)};
    failed_.store(true, std::memory_order_release);
    for (auto* p : participants_) p->cv_.notify_all();
    serviceCv_.notify_all();
}


// Throws MachineFailure through checkAlive; the last line is reached only if checkAlive did not
// throw.
void Scheduler::fail(Lock& lk, FailureKind kind, const std::string& message) {
    failQuietly(lk, kind, message);
    checkAlive(lk);
    throw std::logic_error("unreachable: a failed machine did not throw");
}

void Scheduler::checkAlive(const Lock&) const {
    if (failed()) throw MachineFailure(*failure_);
}

// Reads the failure without marking it seen; takeFailure marks it, so the destructor does not pass
// it to the unseen-failure handler.
std::optional<Failure> Scheduler::failure() {
    Lock lk(mutex_);
    return failure_;
}

std::optional<Failure> Scheduler::takeFailure() {
    Lock lk(mutex_);
    failureSeen_ = true;
    return failure_;
}

bool Scheduler::failureUnseen() {
    Lock lk(mutex_);
    return failure_.has_value() && !failureSeen_;
}

// For example "the machine to settle (untimed)", or with a deadline "... (until 0.005000000 s)".
std::string Scheduler::describeWait(const WaitRecord& record) const {
    std::string what = record.describe ? record.describe(record.describeContext) : std::string("something");
    if (record.deadline) return fmt::format("{} (until {})", what, formatTime(*record.deadline));
    return fmt::format("{} (untimed{})", what, record.idle ? ", idle" : "");
}

// Lists participants in enrolment order. One whose wait is lent out shows as running, since its
// routines are queued on or executing on another thread.
std::string Scheduler::report(const Lock& lk) const {
    std::vector<const Participant*> sorted(participants_.begin(), participants_.end());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id_ < b->id_; });
    std::string out = fmt::format("virtual time {}, seed {}\n", formatTime(now(lk)), options_.seed);
    const SideState& sd = side(this);
    if (!sd.note.empty()) out += sd.note + "\n";
    if (sorted.empty()) out += "no participants\n";
    auto lentNow = [&sd](const WaitRecord* wait) {
        auto offer = sd.offers.find(wait);
        return offer != sd.offers.end() && offer->second.state != LentOffer::State::Idle;
    };
    for (const Participant* p : sorted) {
        if (p->wait_ != nullptr && !lentNow(p->wait_)) {
            out += fmt::format("  '{}' waits for {}\n", p->name(), describeWait(*p->wait_));
        } else {
            out += fmt::format("  '{}' is running\n", p->name());
        }
    }
    return out;
}

std::vector<std::string> Scheduler::participantNames(const Lock&) const {
    std::vector<const Participant*> sorted(participants_.begin(), participants_.end());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id_ < b->id_; });
    std::vector<std::string> names;
    for (const Participant* p : sorted) names.push_back(p->name());
    return names;
}

void Scheduler::setHorizon(Duration horizon) {
    Lock lk(mutex_);
    options_.horizon = horizon;
}

// Uses its own mutex, so drawing does not depend on the scheduler's lock.
std::uint64_t Scheduler::random() {
    std::lock_guard lk(randomMutex_);
    return random_();
}

// Fails the machine when progress_ stays the same for the whole limit of real time while some
// participant is runnable, as with one that loops without ever waiting. With nothing runnable the
// timer restarts, since that case is for advance() to judge. It checks every min(limit/4 + 1 ms,
// 250 ms): a limit of 2000 ms checks every 250 ms, and one of 400 ms every 101 ms.
void Scheduler::watchdogLoop() {
    using Clock = std::chrono::steady_clock;
    const auto limit = options_.watchdog;
    const auto interval = std::min<std::chrono::milliseconds>(limit / 4 + std::chrono::milliseconds(1),
                                                              std::chrono::milliseconds(250));
    Lock lk(mutex_);
    std::uint64_t lastProgress = progress_.load();
    auto lastChange = Clock::now();
    bool firedOnce = false;
    while (!stopping_) {
        serviceCv_.wait_for(lk, interval);
        if (stopping_) break;
        std::uint64_t progress = progress_.load();
        if (progress != lastProgress || runnable_ == 0) {
            lastProgress = progress;
            lastChange = Clock::now();
            continue;
        }
        if (Clock::now() - lastChange < limit) continue;
        // The first expiry fails the machine, which releases its waiters. If nothing moves for
        // another full limit, the participant cannot be stopped, so the process aborts.
        if (!firedOnce) {
            failQuietly(lk, FailureKind::Watchdog,
                        fmt::format("no progress for {} ms of real time while a participant runs "
                                    "(a loop that never waits?)",
                                    limit.count()));
            firedOnce = true;
            lastChange = Clock::now();
            continue;
        }
        std::fprintf(stderr, "%s\nthe machine cannot stop a participant that never waits; aborting\n",
                     failure_ ? failure_->report.c_str() : "watchdog");
        std::abort();
    }
}

// Serves alarms on the real clock. Each pass takes the earliest alarm and skips timed waits, which
// time themselves out in block(). With no alarm it sleeps until notified, for example by addAlarm.
// If the alarm is not due yet, it sleeps until its steady-clock time and scans again, since an
// earlier alarm may have been added. A due alarm is extracted and fired under the mutex.
void Scheduler::realAlarmLoop() {
    Lock lk(mutex_);
    while (!stopping_) {
        // Alarms are due by the steady clock; timed waits time themselves out.
        auto it = std::find_if(deadlines_.begin(), deadlines_.end(),
                               [](const auto& entry) { return entry.second.waiter == nullptr; });
        if (it == deadlines_.end()) {
            serviceCv_.wait(lk);
            continue;
        }
        if (it->first.first > now(lk)) {
            serviceCv_.wait_until(lk, realStart_ + it->first.first);
            continue;
        }
        auto node = deadlines_.extract(it);
        node.mapped().alarm.fire(lk);
    }
}

}  // namespace sim
