// Deferred procedure calls: routines queued to run soon at DISPATCH_LEVEL on
// the machine's deferred-routine thread, in the order queued. Timers queue
// theirs when they expire.
#pragma once

#include "platform/kernel/service_thread.h"

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

namespace km {
class PoolOwner;
}

// A driver embeds this in its memory; KeInitializeDpc fills it.
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    // Stand-in bookkeeping, under the scheduler's mutex.
    BOOLEAN Queued;
    km::PoolOwner* Owner;
};

namespace km {

class DeferredQueue {
public:
    explicit DeferredQueue(sim::Scheduler& scheduler);

    void start() { thread_.start(); }
    void stop() { thread_.stop(); }

    // FALSE when the DPC is already queued. The scheduler's mutex is held.
    bool insert(sim::Scheduler::Lock& lock, KDPC& dpc, PVOID argument1, PVOID argument2);
    bool remove(sim::Scheduler::Lock& lock, KDPC& dpc);
    std::size_t pending(const sim::Scheduler::Lock& lock) const { return thread_.pending(lock); }

private:
    sim::Scheduler& scheduler_;
    ServiceThread thread_;
};

}  // namespace km

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
