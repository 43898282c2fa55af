/*
 * Queues deferred routines by posting one task per insertion to a service thread that runs at
 * DISPATCH_LEVEL. The KDPC's Queued flag, read and written under the scheduler's mutex, decides
 * whether a posted task still runs. Removal only clears the flag, so a task left behind finds it
 * clear and returns without calling the routine.
 */
#include "platform/kernel/dpc.h"

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

DeferredQueue::DeferredQueue(sim::Scheduler& scheduler)
    : scheduler_(scheduler), thread_(scheduler, "deferred routines", DISPATCH_LEVEL) {}

bool DeferredQueue::insert(sim::Scheduler::Lock& lock, KDPC& dpc, PVOID argument1, PVOID argument2) {
    // An insertion while already queued leaves the stored arguments unchanged.
    if (dpc.Queued) return false;
    dpc.Queued = TRUE;
    dpc.SystemArgument1 = argument1;
    dpc.SystemArgument2 = argument2;
    KDPC* queued = &dpc;
    thread_.post(
        lock,
        [this, queued] {
            PVOID first;
            PVOID second;
            {
                auto lk = scheduler_.lock();
                // Removed (and maybe queued again, with its own task) since.
                if (!queued->Queued) return;
                // Clearing the flag before the call lets the routine queue its DPC again from
                // inside itself.
                queued->Queued = FALSE;
                first = queued->SystemArgument1;
                second = queued->SystemArgument2;
            }
            // The routine runs without the scheduler's mutex held.
            queued->DeferredRoutine(queued, queued->DeferredContext, first, second);
        },
        dpc.Owner);
    return true;
}

bool DeferredQueue::remove(sim::Scheduler::Lock&, KDPC& dpc) {
    bool wasQueued = dpc.Queued != 0;
    dpc.Queued = FALSE;
    return wasQueued;
}

}  // namespace km

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    *Dpc = KDPC{};
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    // The DPC's task is posted on behalf of the pool owner of the thread that initialised it.
    Dpc->Owner = km::threadState().poolOwner;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "KeInsertQueueDpc");
    km::World& world = km::world();
    auto lk = world.scheduler().lock();
    return world.deferred().insert(lk, *Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    km::World& world = km::world();
    auto lk = world.scheduler().lock();
    return world.deferred().remove(lk, *Dpc) ? TRUE : FALSE;
}
