#include "platform/kernel/service_thread.h"

#include <fmt/format.h>

#include "platform/kernel/thread_state.h"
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
    auto lk = scheduler_.lock();
    while (true) {
        if (tasks_.empty()) {
            if (stopping_) return;
            sim::WaitRecord record;
            record.idle = true;
            record.describe = [](const void*) { return std::string("work"); };
            idleWait_ = &record;
            try {
                scheduler_.block(lk, record);
            } catch (...) {
                idleWait_ = nullptr;
                throw;
            }
            idleWait_ = nullptr;
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        ThreadState& state = threadState();
        state.irql = irql_;
        state.poolOwner = task.owner;
        task.run();
        if (state.irql != irql_ || !state.spinLocksHeld.empty()) {
            verifier::fail(fmt::format("a routine run by thread '{}' returned at {} holding {} spin lock(s)", name_,
                                       irqlName(state.irql), state.spinLocksHeld.size()));
        }
        state.irql = PASSIVE_LEVEL;
        state.poolOwner = nullptr;
        lk.lock();
    }
}

}  // namespace km
