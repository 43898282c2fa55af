/*
 * Turns device answers and posted bus work into tasks that run at DISPATCH_LEVEL on one or two
 * simulated worker threads. schedule reads the mode and the stopped flag under configMutex_, then
 * runs the task inline, queues it at once, or sets an alarm that queues it once virtual time
 * reaches the delay. Tasks of a scripted pipe go through arrive, which holds them until a lap
 * fills; releaseLap then queues them permuted. enqueue appends to tasks_ and wakes at most one
 * idle worker, which pops tasks first in, first out. stop queues the held tasks, wakes the idle
 * workers and blocks until each worker's exit callback has run; later tasks run inline.
 */
#include "platform/usb/completion_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <typeinfo>

#include "platform/kernel/foreign_routine.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/sim/lent_work.h"

namespace usb {
namespace {

// Bus work posted to the completion thread (a disconnect, a port cycle): it
// may plug or remove devices, so it is never lent to another thread.
struct PostedWork {
    std::function<void()> work;
    void operator()() const { work(); }
};

// Posted work is recognised by the std::function's stored target type, so only tasks that post()
// wrapped in PostedWork count; the lent runner stops at the first such task and leaves it for the
// worker thread.
bool isPosted(const std::function<void()>& task) { return task.target_type() == typeid(PostedWork); }

// Runs one completion at DISPATCH_LEVEL and checks how it returned.
void runCompletion(const std::function<void()>& task) {
    km::ThreadState& state = km::threadState();
    // IRQL is set in the thread state directly rather than raised, so the check below sees exactly
    // what the task left behind.
    state.irql = DISPATCH_LEVEL;
    task();
    // A completion must return at DISPATCH_LEVEL with no spin lock held; otherwise the verifier is
    // told the IRQL it returned at and how many locks it still holds.
    if (state.irql != DISPATCH_LEVEL || !state.spinLocksHeld.empty()) {
        km::verifier::fail(fmt::format("a USB completion returned at {} holding {} spin lock(s)",
                                       km::irqlName(state.irql), state.spinLocksHeld.size()));
    }
    state.irql = PASSIVE_LEVEL;
}

}  // namespace

CompletionScheduler::CompletionScheduler(sim::Scheduler& scheduler) : scheduler_(scheduler) {}

CompletionScheduler::~CompletionScheduler() = default;

void CompletionScheduler::setMode(CompletionMode mode) {
    {
        std::lock_guard lk(configMutex_);
        mode_ = mode;
    }
    // ensureWorkers only adds threads, so after Racing the pool keeps two workers, and the lent
    // runner then lends nothing.
    ensureWorkers(mode == CompletionMode::Racing ? 2 : 1);
}

CompletionMode CompletionScheduler::mode() const {
    std::lock_guard lk(configMutex_);
    return mode_;
}

void CompletionScheduler::script(PipeKey pipe, std::vector<std::size_t> order) {
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> identity(order.size());
    std::iota(identity.begin(), identity.end(), 0);
    // Sorting a copy and comparing it with 0..N-1 accepts {0, 1, 3, 2} but rejects {0, 0, 2}, {1,
    // 2} and an empty order.
    if (order.empty() || sorted != identity) throw std::invalid_argument("a lap's order must be a permutation of 0..N-1");
    auto lk = scheduler_.lock();
    // operator[] reuses an existing script, so completions already held stay held and count toward
    // the new lap size.
    Script& script = scripts_[pipe];
    script.lapSize = order.size();
    script.order = std::move(order);
}

void CompletionScheduler::scriptRandom(PipeKey pipe, std::size_t lapSize) {
    if (lapSize == 0) throw std::invalid_argument("a lap holds at least one completion");
    auto lk = scheduler_.lock();
    Script& script = scripts_[pipe];
    script.lapSize = lapSize;
    // An empty order is what tells releaseLap to draw a fresh permutation for each lap.
    script.order.clear();
}

void CompletionScheduler::unscript(PipeKey pipe) {
    auto lk = scheduler_.lock();
    auto it = scripts_.find(pipe);
    if (it == scripts_.end()) return;
    // Held completions are queued in arrival order before the script is erased, so unscripting
    // loses none of them.
    for (auto& task : it->second.held) enqueue(lk, std::move(task));
    scripts_.erase(it);
}

std::size_t CompletionScheduler::held(PipeKey pipe) const {
    auto lk = scheduler_.lock();
    auto it = scripts_.find(pipe);
    return it == scripts_.end() ? 0 : it->second.held.size();
}

// Unlike runCompletion, this restores the caller's IRQL afterwards and makes no verifier check.
void CompletionScheduler::runAtDispatch(const std::function<void()>& task) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    task();
    KeLowerIrql(old);
}

void CompletionScheduler::schedule(PipeKey pipe, sim::Duration delay, std::function<void()> task) {
    CompletionMode mode;
    bool stopped;
    {
        std::lock_guard lk(configMutex_);
        mode = mode_;
        stopped = stopped_;
    }
    // Once stopped, every task runs inline and its delay is ignored; Inline mode runs only
    // undelayed tasks here, and it bypasses scripts.
    if (stopped || (mode == CompletionMode::Inline && delay <= sim::Duration{0})) {
        runAtDispatch(task);
        return;
    }
    // configMutex_ was released above because ensureWorkers takes it before the scheduler's lock;
    // holding it here would invert that order.
    ensureWorkers(mode == CompletionMode::Racing ? 2 : 1);
    auto lk = scheduler_.lock();
    const bool scripted = mode != CompletionMode::Inline && scripts_.count(pipe) != 0;
    if (delay <= sim::Duration{0}) {
        if (scripted) {
            arrive(lk, pipe, std::move(task));
        } else {
            enqueue(lk, std::move(task));
        }
        return;
    }
    // `scripted` is captured now, so a pipe scripted after this call is not held when the alarm
    // fires. The alarm checks scripts_ again, so a pipe unscripted meanwhile goes straight to the
    // queue.
    scheduler_.addAlarm(lk, scheduler_.now(lk) + delay,
                        [this, pipe, scripted, task = std::move(task)](sim::Scheduler::Lock& alarmLock) mutable {
                            if (scripted && scripts_.count(pipe) != 0) {
                                arrive(alarmLock, pipe, std::move(task));
                            } else {
                                enqueue(alarmLock, std::move(task));
                            }
                        });
}

void CompletionScheduler::post(std::function<void()> task) {
    bool stopped;
    {
        std::lock_guard lk(configMutex_);
        stopped = stopped_;
    }
    if (stopped) {
        runAtDispatch(task);
        return;
    }
    ensureWorkers(1);
    auto lk = scheduler_.lock();
    // The PostedWork wrapper is what isPosted looks for, so the lent runner never runs this task.
    enqueue(lk, PostedWork{std::move(task)});
}

void CompletionScheduler::arrive(sim::Scheduler::Lock& lock, PipeKey pipe, std::function<void()> task) {
    Script& script = scripts_[pipe];
    script.held.push_back(std::move(task));
    // With lapSize 4, the first three arrivals wait and the fourth releases all four.
    if (script.held.size() >= script.lapSize) releaseLap(lock, script);
}

void CompletionScheduler::releaseLap(sim::Scheduler::Lock& lock, Script& script) {
    // The script's order is copied, so the same order serves every lap.
    std::vector<std::size_t> order = script.order;
    if (order.empty()) {
        order.resize(script.lapSize);
        std::iota(order.begin(), order.end(), 0);
        // Fisher-Yates from the machine's source, so the seed replays the lap.
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[scheduler_.random() % i]);
    }
    std::vector<std::function<void()>> lap = std::move(script.held);
    script.held.clear();
    // Each index is an arrival number within the lap: order {0, 1, 3, 2} queues the fourth arrival
    // before the third.
    for (std::size_t index : order) enqueue(lock, std::move(lap[index]));
}

void CompletionScheduler::enqueue(sim::Scheduler::Lock& lock, std::function<void()> task) {
    tasks_.push_back(std::move(task));
    for (Worker& worker : workers_) {
        // A worker is woken only if the scheduler reports the wake; clearing idleWait stops a
        // later enqueue from waking the same record again, and the break wakes at most one worker
        // per task.
        if (worker.idleWait != nullptr && scheduler_.wake(lock, *worker.idleWait)) {
            worker.idleWait = nullptr;
            break;
        }
    }
}

void CompletionScheduler::ensureWorkers(std::size_t count) {
    std::lock_guard config(configMutex_);
    // After stop() no thread is started.
    if (stopped_) return;
    auto lk = scheduler_.lock();
    while (workers_.size() < count) {
        // workers_ is a deque, so growing it leaves earlier Worker references, captured by the
        // lambdas below, valid.
        Worker& worker = workers_.emplace_back();
        std::string name = fmt::format("usb-completion-{}", workers_.size() - 1);
        // The scheduler's lock is dropped around spawn while configMutex_ stays held, so only one
        // caller grows the pool at a time.
        lk.unlock();
        scheduler_.spawn(
            name, [this, &worker] { workerLoop(worker); },
            [this, &worker](sim::Scheduler::Lock& exitLock) {
                // `ended` is what stop() polls; waking stopWait_ makes it check again after each
                // worker ends.
                worker.ended = true;
                if (stopWait_ != nullptr) scheduler_.wake(exitLock, *stopWait_);
            },
            [](sim::Participant&) { km::resetThreadState(); });
        lk.lock();
    }
}

void CompletionScheduler::workerLoop(Worker& worker) {
    // Completions never wait (they run at DISPATCH_LEVEL), so a lone worker
    // lends its queue (platform/sim/lent_work.h): the thread that advances
    // the clock to an answer's time runs the completion itself, and a paced
    // stream costs no real thread switch per packet. Posted bus work and the
    // worker's end wake the worker. Racing mode's point is two threads at
    // once: its workers lend nothing.
    static constexpr sim::LentRunner runLent = [](void* context, sim::WaitRecord& record,
                                                  sim::Scheduler::Lock& lock) {
        auto& self = *static_cast<CompletionScheduler*>(context);
        // Lending only pays while one worker owns the queue; with two workers the runner takes
        // nothing.
        if (self.workers_.size() != 1) return true;
        // Completions at the front run here, on the lending thread, in queue order, up to the
        // first posted task.
        while (!self.tasks_.empty() && !isPosted(self.tasks_.front())) {
            std::function<void()> task = std::move(self.tasks_.front());
            self.tasks_.pop_front();
            lock.unlock();
            {
                km::ForeignRoutineScope foreign;
                runCompletion(task);
            }
            lock.lock();
        }
        // When posted work is left, or stop has begun, the runner returns true without
        // re-registering; otherwise it hands the record back to the worker's idle slot.
        if (!self.tasks_.empty() || self.stopping_) return true;
        self.workers_.front().idleWait = &record;  // enqueue() takes it when it wakes the worker
        return false;
    };
    auto lk = scheduler_.lock();
    while (true) {
        if (tasks_.empty()) {
            // A worker ends only with the queue empty and stopping_ set, so tasks queued before
            // stop() still run.
            if (stopping_) return;
            sim::WaitRecord record;
            record.idle = true;
            record.describe = [](const void*) { return std::string("USB completions"); };
            worker.idleWait = &record;
            const bool lends = workers_.size() == 1;
            if (lends) sim::offerLentWork(scheduler_, lk, record, runLent, this);
            try {
                scheduler_.block(lk, record);
            } catch (...) {
                if (lends) sim::withdrawLentWork(scheduler_, lk, record);
                worker.idleWait = nullptr;
                throw;
            }
            if (lends) sim::withdrawLentWork(scheduler_, lk, record);
            worker.idleWait = nullptr;
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is released while the task runs, so a completion can itself schedule or post
        // without deadlocking.
        lk.unlock();
        runCompletion(task);
        lk.lock();
    }
}

void CompletionScheduler::stop() {
    {
        std::lock_guard config(configMutex_);
        // A second call returns at once without waiting for the workers.
        if (stopped_) return;
        stopped_ = true;
    }
    auto lk = scheduler_.lock();
    for (auto& [pipe, script] : scripts_) {
        // Held completions join the end of the queue, by pipe in PipeKey order, each pipe's in
        // arrival order.
        for (auto& task : script.held) tasks_.push_back(std::move(task));
        script.held.clear();
    }
    scripts_.clear();
    stopping_ = true;
    for (Worker& worker : workers_) {
        if (worker.idleWait != nullptr) scheduler_.wake(lk, *worker.idleWait);
        worker.idleWait = nullptr;
    }
    // The loop re-checks after each wake, since each worker's exit wakes stop(); stopWait_ points
    // at this stack record only while it is blocked.
    while (std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; })) {
        sim::WaitRecord record;
        record.describe = [](const void*) { return std::string("the USB completion threads to end"); };
        stopWait_ = &record;
        try {
            scheduler_.block(lk, record);
        } catch (...) {
            stopWait_ = nullptr;
            throw;
        }
        stopWait_ = nullptr;
    }
}

}  // namespace usb
