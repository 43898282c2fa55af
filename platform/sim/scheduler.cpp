#include "platform/sim/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

thread_local Participant* tCurrent = nullptr;

void printUnseenFailure(const Failure& failure) { std::fprintf(stderr, "%s\n", failure.report.c_str()); }

std::atomic<UnseenFailureHandler> gUnseenFailureHandler{&printUnseenFailure};

}  // namespace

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
    return "failure";
}

std::string formatTime(Time time) {
    auto ns = time.count();
    return fmt::format("{}{}.{:09} s", ns < 0 ? "-" : "", std::llabs(ns) / 1000000000, std::llabs(ns) % 1000000000);
}

Scheduler::Scheduler(SchedulerOptions options)
    : options_(options), realStart_(std::chrono::steady_clock::now()), random_(options.seed) {
    if (options_.watchdog.count() > 0) watchdog_ = std::thread([this] { watchdogLoop(); });
    if (options_.mode == ClockMode::Real) realAlarms_ = std::thread([this] { realAlarmLoop(); });
}

Scheduler::~Scheduler() {
    {
        Lock lk(mutex_);
        stopping_ = true;
        if (!participants_.empty()) {
            std::string names;
            for (auto* p : participants_) names += fmt::format(" '{}'", p->name());
            failQuietly(lk, FailureKind::Verifier,
                        fmt::format("machine destroyed while participants remain:{}", names));
        }
    }
    serviceCv_.notify_all();
    for (auto& [participant, thread] : threads_) {
        if (thread.joinable()) thread.join();
    }
    if (watchdog_.joinable()) watchdog_.join();
    if (realAlarms_.joinable()) realAlarms_.join();
    for (auto* p : participants_) delete p;
    for (auto* p : finished_) delete p;
    if (failure_ && !failureSeen_) reportUnseenFailure(*failure_);
}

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

Time Scheduler::now(const Lock&) const {
    if (options_.mode == ClockMode::Real) {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - realStart_);
    }
    return now_;
}

Participant* Scheduler::current() { return tCurrent; }

Participant* Scheduler::enroll(Lock&, std::string name) {
    auto* participant = new Participant(this, std::move(name), nextParticipantId_++);
    participants_.insert(participant);
    ++runnable_;
    ++progress_;
    return participant;
}

void Scheduler::leave(Lock& lk, Participant* participant) {
    if (participant->onExit_) participant->onExit_(lk);
    participants_.erase(participant);
    if (participant->runnable_) --runnable_;
    ++progress_;
    if (participant->spawned_) finished_.push_back(participant);
    if (runnable_ == 0) advance(lk);
    serviceCv_.notify_all();
}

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
}

Scheduler::Membership::~Membership() {
    if (participant_ == nullptr) return;
    Lock lk(scheduler_->mutex_);
    tCurrent = nullptr;
    scheduler_->leave(lk, participant_);
    delete participant_;
}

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
        leave(inner, participant);
    }));
}

void Scheduler::makeRunnable(Participant* participant) {
    participant->runnable_ = true;
    ++runnable_;
    ++progress_;
    participant->cv_.notify_one();
}

void Scheduler::block(Lock& lk, WaitRecord& record) {
    Participant* me = tCurrent;
    if (me == nullptr || &me->scheduler() != this) {
        throw std::logic_error("a thread outside the machine tried to wait in it");
    }
    checkAlive(lk);
    record.who = me;
    record.outcome = WaitRecord::Outcome::Pending;
    record.index = -1;
    if (record.deadline) {
        if (*record.deadline <= now(lk)) {
            record.outcome = WaitRecord::Outcome::TimedOut;
            return;
        }
        auto key = std::make_pair(*record.deadline, sequence_++);
        deadlines_.emplace(key, DeadlineEntry{&record, {}});
        record.deadlineKey = key;
        if (options_.mode == ClockMode::Real) serviceCv_.notify_all();
    }
    me->wait_ = &record;
    me->runnable_ = false;
    --runnable_;
    ++progress_;
    if (runnable_ == 0) advance(lk);

    while (record.outcome == WaitRecord::Outcome::Pending && !failed()) {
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
    me->wait_ = nullptr;
    if (record.outcome == WaitRecord::Outcome::Pending) {
        // Released by a failure of the machine.
        if (record.deadlineKey) {
            deadlines_.erase(*record.deadlineKey);
            record.deadlineKey.reset();
        }
        makeRunnable(me);
        checkAlive(lk);
    }
}

bool Scheduler::wake(Lock&, WaitRecord& record, int index) {
    if (record.outcome != WaitRecord::Outcome::Pending || record.who == nullptr) return false;
    record.outcome = WaitRecord::Outcome::Satisfied;
    record.index = index;
    if (record.deadlineKey) {
        deadlines_.erase(*record.deadlineKey);
        record.deadlineKey.reset();
    }
    makeRunnable(record.who);
    return true;
}

Scheduler::AlarmId Scheduler::addAlarm(Lock&, Time when, std::function<void(Lock&)> fire) {
    auto key = std::make_pair(when, sequence_++);
    deadlines_.emplace(key, DeadlineEntry{nullptr, Alarm{std::move(fire)}});
    if (options_.mode == ClockMode::Real) serviceCv_.notify_all();
    return key;
}

bool Scheduler::cancelAlarm(Lock&, AlarmId id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end() || it->second.waiter != nullptr) return false;
    deadlines_.erase(it);
    return true;
}

bool Scheduler::anyStuckWaiter() const {
    for (auto* p : participants_) {
        if (p->wait_ != nullptr && !p->wait_->idle) return true;
    }
    return false;
}

bool Scheduler::othersSettled(const Participant* self) const {
    for (auto* p : participants_) {
        if (p == self) continue;
        if (p->runnable_) return false;
        if (p->wait_ != nullptr && !p->wait_->idle && p->wait_->deadline) return false;
    }
    return true;
}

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
            auto node = deadlines_.extract(deadlines_.begin());
            DeadlineEntry& entry = node.mapped();
            if (entry.waiter != nullptr) {
                WaitRecord& record = *entry.waiter;
                record.deadlineKey.reset();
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

void Scheduler::failQuietly(Lock& lk, FailureKind kind, const std::string& message) {
    if (failed()) return;
    std::string report = fmt::format("machine failure ({}): {}\n", toString(kind), message);
    report += this->report(lk);
    failure_ = Failure{kind, std::move(report)};
    failed_.store(true, std::memory_order_release);
    for (auto* p : participants_) p->cv_.notify_all();
    serviceCv_.notify_all();
}


void Scheduler::fail(Lock& lk, FailureKind kind, const std::string& message) {
    failQuietly(lk, kind, message);
    checkAlive(lk);
    throw std::logic_error("unreachable: a failed machine did not throw");
}

void Scheduler::checkAlive(const Lock&) const {
    if (failed()) throw MachineFailure(*failure_);
}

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

std::string Scheduler::describeWait(const WaitRecord& record) const {
    std::string what = record.describe ? record.describe(record.describeContext) : std::string("something");
    if (record.deadline) return fmt::format("{} (until {})", what, formatTime(*record.deadline));
    return fmt::format("{} (untimed{})", what, record.idle ? ", idle" : "");
}

std::string Scheduler::report(const Lock& lk) const {
    std::vector<const Participant*> sorted(participants_.begin(), participants_.end());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id_ < b->id_; });
    std::string out = fmt::format("virtual time {}, seed {}\n", formatTime(now(lk)), options_.seed);
    if (sorted.empty()) out += "no participants\n";
    for (const Participant* p : sorted) {
        if (p->wait_ != nullptr) {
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

std::uint64_t Scheduler::random() {
    std::lock_guard lk(randomMutex_);
    return random_();
}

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
