#include "platform/kernel/service_thread.h"

#include <fmt/format.h>

#include "platform/kernel/foreign_routine.h"
#include "platform/kernel/thread_state.h"
#include "platform/sim/lent_work.h"
#include "platform/kernel/verifier.h"

namespace km {

ServiceThread::ServiceThread(sim::Scheduler& scheduler, std::string name, KIRQL irql)
    : scheduler_(scheduler), name_(std::move(name)), irql_(irql) {}

ServiceThread::~ServiceThread() = default;

void ServiceThread::start() {
    started_ = true;
    scheduler_.spawn(
        name_, [this] { loop(); },
        [this](sim::Scheduler::Lock& lock) {
            ended_ = true;
            if (stopWait_ != nullptr) scheduler_.wake(lock, *stopWait_);
        },
        [](sim::Participant&) { resetThreadState(); });
}

void ServiceThread::stop() {
    if (!started_) return;
    auto lk = scheduler_.lock();
    stopping_ = true;
    if (idleWait_ != nullptr) scheduler_.wake(lk, *idleWait_);
    if (ended_) return;
    sim::WaitRecord record;
    record.describe = [](const void* self) {
        return "thread '" + static_cast<const ServiceThread*>(self)->name_ + "' to end";
    };
    record.describeContext = this;
    stopWait_ = &record;
    try {
        scheduler_.block(lk, record);
    } catch (...) {
        stopWait_ = nullptr;
        throw;
    }
    stopWait_ = nullptr;
}

void ServiceThread::post(sim::Scheduler::Lock& lock, std::function<void()> task, PoolOwner* owner) {
    tasks_.push_back(Task{std::move(task), owner});
    if (idleWait_ != nullptr) scheduler_.wake(lock, *idleWait_);
}

void ServiceThread::loop() {
    // Runs one routine at the thread's level and checks how it returned.
    static constexpr auto run = [](ServiceThread& self, Task& task) {
        ThreadState& state = threadState();
        state.irql = self.irql_;
        state.poolOwner = task.owner;
        task.run();
        if (state.irql != self.irql_ || !state.spinLocksHeld.empty()) {
            verifier::fail(fmt::format("a routine run by thread '{}' returned at {} holding {} spin lock(s)",
                                       self.name_, irqlName(state.irql), state.spinLocksHeld.size()));
        }
        state.irql = PASSIVE_LEVEL;
        state.poolOwner = nullptr;
    };
    // Routines at DISPATCH_LEVEL never wait, so the deferred-routine thread
    // lends its queue (platform/sim/lent_work.h) to the thread that wakes it
    // while about to sleep (a timer's alarm as the clock advances, a USB
    // completion queueing a deferred routine), as a processor runs deferred
    // routines in whatever thread it was running. The passive work queue's
    // routines may wait: it runs them on its own thread. idleWait_ stays
    // armed while the queue is lent.
    static constexpr sim::LentRunner runLent = [](void* context, sim::WaitRecord&, sim::Scheduler::Lock& lock) {
        auto& self = *static_cast<ServiceThread*>(context);
        while (!self.tasks_.empty()) {
            Task task = std::move(self.tasks_.front());
            self.tasks_.pop_front();
            lock.unlock();
            {
                ForeignRoutineScope foreign;
                run(self, task);
            }
            lock.lock();
        }
        return self.stopping_;
    };
    auto lk = scheduler_.lock();
    while (true) {
        if (tasks_.empty()) {
            if (stopping_) return;
            sim::WaitRecord record;
            record.idle = true;
            record.describe = [](const void*) { return std::string("work"); };
            idleWait_ = &record;
            const bool lends = irql_ >= DISPATCH_LEVEL;
            if (lends) sim::offerLentWork(scheduler_, lk, record, runLent, this);
            try {
                scheduler_.block(lk, record);
            } catch (...) {
                if (lends) sim::withdrawLentWork(scheduler_, lk, record);
                idleWait_ = nullptr;
                throw;
            }
            if (lends) sim::withdrawLentWork(scheduler_, lk, record);
            idleWait_ = nullptr;
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        run(*this, task);
        lk.lock();
    }
}

}  // namespace km
