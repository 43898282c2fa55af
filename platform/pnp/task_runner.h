// The PnP manager's thread: runs the tasks posted to it one at a time, in
// order, at PASSIVE_LEVEL, on a participant of the machine named after the
// runner. The thread exists only while there is work: it is spawned by the
// first task posted to an idle runner and ends when the queue is empty, so an
// idle manager leaves no thread behind for the kernel's shutdown checks.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/sim/scheduler.h"

namespace pnp {

class TaskRunner {
public:
    TaskRunner(sim::Scheduler& scheduler, std::string name);
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // From any thread not holding the scheduler's mutex.
    void post(std::function<void()> task);
    // Waits (in the machine) until every task posted has run and the thread
    // has ended; the caller takes part in the machine.
    void drain();

private:
    void run();

    sim::Scheduler& scheduler_;
    std::string name_;
    // Under the scheduler's mutex.
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;  // a thread is taking tasks
    int alive_ = 0;         // threads spawned that have not ended
    sim::WaitRecord* drainWait_ = nullptr;
};

}  // namespace pnp
