/*
 * Runs the PnP manager's tasks on a machine thread that exists only while work is queued. post
 * appends under the scheduler's lock and spawns a thread only when none is taking tasks; run takes
 * tasks until the queue is empty; drain blocks until every spawned thread has ended. alive_ counts
 * those threads, and each thread's end callback wakes a waiting drain.
 */
#include "platform/pnp/task_runner.h"

#include <fmt/format.h>

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"

namespace pnp {

TaskRunner::TaskRunner(sim::Scheduler& scheduler, std::string name)
    : scheduler_(scheduler), name_(std::move(name)) {}

void TaskRunner::post(std::function<void()> task) {
    {
        auto lk = scheduler_.lock();
        tasks_.push_back(std::move(task));
        // A running thread will take this task, because run clears running_ only under this same
        // lock after finding the queue empty.
        if (running_) return;
        running_ = true;
        ++alive_;
    }
    try {
        scheduler_.spawn(
            name_, [this] { run(); },
            [this](sim::Scheduler::Lock& lock) {
                --alive_;
                if (drainWait_ != nullptr) scheduler_.wake(lock, *drainWait_);
            },
            [](sim::Participant&) { km::resetThreadState(); });
    } catch (...) {
        // Undoing running_ and alive_ lets a later post spawn again; the task stays queued.
        auto lk = scheduler_.lock();
        running_ = false;
        --alive_;
        throw;
    }
}

void TaskRunner::drain() {
    auto lk = scheduler_.lock();
    // Loops because a task posted meanwhile may have spawned another thread.
    while (alive_ > 0) {
        sim::WaitRecord record;
        record.describe = [](const void* self) {
            return "thread '" + static_cast<const TaskRunner*>(self)->name_ + "' to finish its work";
        };
        record.describeContext = this;
        drainWait_ = &record;
        try {
            scheduler_.block(lk, record);
        } catch (...) {
            // Cleared so an ending thread never wakes a record that has gone out of scope.
            drainWait_ = nullptr;
            throw;
        }
        drainWait_ = nullptr;
    }
}

void TaskRunner::run() {
    while (true) {
        std::function<void()> task;
        {
            auto lk = scheduler_.lock();
            if (tasks_.empty()) {
                running_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        km::ThreadState& state = km::threadState();
        // Each task starts at PASSIVE_LEVEL with no pool owner, whatever the previous task left
        // behind.
        state.irql = PASSIVE_LEVEL;
        state.poolOwner = nullptr;
        task();
        if (state.irql != PASSIVE_LEVEL || !state.spinLocksHeld.empty()) {
            km::verifier::fail(fmt::format("a Plug and Play task returned at {} holding {} spin lock(s)",
                                           km::irqlName(state.irql), state.spinLocksHeld.size()));
        }
    }
}

}  // namespace pnp
