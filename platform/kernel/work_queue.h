// The system work queue: routines run at PASSIVE_LEVEL on the machine's
// worker thread, in the order queued. One worker keeps runs reproducible; a
// work routine that waits for another queued one is therefore reported as a
// deadlock rather than left to chance.
#pragma once

#include <functional>

#include "platform/kernel/service_thread.h"

using PWORKER_THREAD_ROUTINE = void (*)(PVOID Parameter);

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

struct WORK_QUEUE_ITEM {
    PVOID List[2];
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

namespace km {

class WorkQueue {
public:
    explicit WorkQueue(sim::Scheduler& scheduler);

    void start() { thread_.start(); }
    void stop() { thread_.stop(); }

    // Queues `routine`, charged to the caller's pool owner.
    void queue(std::function<void()> routine);
    std::size_t pending();

private:
    sim::Scheduler& scheduler_;
    ServiceThread thread_;
};

}  // namespace km

void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter);
void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
