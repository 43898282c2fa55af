// A daemon thread of the machine that runs tasks posted to it, in order, at
// a fixed IRQL: the deferred-routine (DPC) thread at DISPATCH_LEVEL and the
// system work queue at PASSIVE_LEVEL. Posting happens under the scheduler's
// mutex, so timer alarms (which run under it) can post directly. While its
// queue is empty the thread waits idle: it does not count as stuck.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/kernel/irql.h"
#include "platform/sim/scheduler.h"

namespace km {

class PoolOwner;

class ServiceThread {
public:
    ServiceThread(sim::Scheduler& scheduler, std::string name, KIRQL irql);
    ~ServiceThread();

    // Spawns the thread; the caller takes part in the machine.
    void start();
    // Lets the thread run what it holds, then waits for it to end.
    void stop();
    bool running() const { return started_ && !ended_; }

    // Queues `task`, run with `owner` as the pool owner (see pool.h); the
    // scheduler's mutex is held.
    void post(sim::Scheduler::Lock& lock, std::function<void()> task, PoolOwner* owner);
    std::size_t pending(const sim::Scheduler::Lock&) const { return tasks_.size(); }

private:
    struct Task {
        std::function<void()> run;
        PoolOwner* owner;
    };
    void loop();

    sim::Scheduler& scheduler_;
    std::string name_;
    KIRQL irql_;
    std::deque<Task> tasks_;
    bool started_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    sim::WaitRecord* idleWait_ = nullptr;
    sim::WaitRecord* stopWait_ = nullptr;
};

}  // namespace km
