/*
 * Runs drivers' work items on the machine's single system worker thread. ExQueueWorkItem copies
 * the routine and parameter out of the driver's item and hands a closure to the world's WorkQueue.
 * WorkQueue posts that closure under the scheduler lock to its PASSIVE_LEVEL service thread,
 * charged to the caller's pool owner.
 */
#include "platform/kernel/work_queue.h"

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

WorkQueue::WorkQueue(sim::Scheduler& scheduler)
    : scheduler_(scheduler), thread_(scheduler, "system worker", PASSIVE_LEVEL) {}

void WorkQueue::queue(std::function<void()> routine) {
    auto lk = scheduler_.lock();
    // The scheduler is checked before posting, under the same lock the post takes.
    scheduler_.checkAlive(lk);
    thread_.post(lk, std::move(routine), threadState().poolOwner);
}

std::size_t WorkQueue::pending() {
    auto lk = scheduler_.lock();
    return thread_.pending(lk);
}

}  // namespace km

void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter) {
    *Item = WORK_QUEUE_ITEM{};
    Item->WorkerRoutine = Routine;
    Item->Parameter = Parameter;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    // The routine and parameter are read now, at queue time, so the closure never reads the item;
    // changing or freeing the item afterwards does not affect this run.
    PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
    PVOID parameter = WorkItem->Parameter;
    km::world().workQueue().queue([routine, parameter] { routine(parameter); });
}
