/*
 * Implements wait locks on a synchronization event that is signalled while the lock is free.
 * acquire checks the IRQL and has the verifier fail a thread that already holds the lock; it then
 * waits on the event and records the calling scheduler participant as the holder. release has the
 * verifier fail any caller that is not the holder, then clears the holder and signals the event.
 * teardown fails the verifier if the lock is deleted while held.
 */
#include "platform/wdf/wait_lock.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"
#include "platform/sim/scheduler.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

WaitLock* checked(WDFWAITLOCK lock, const char* call) {
    if (lock == nullptr) km::verifier::fail(fmt::format("{} given a null wait lock", call));
    return lock;
}

}  // namespace

WaitLock::WaitLock(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes) : Object("wait lock", parent, attributes) {
    // The event starts signalled, meaning free. As a synchronization event it resets when a wait
    // is satisfied, so each signal lets exactly one waiter through.
    KeInitializeEvent(&free_, SynchronizationEvent, TRUE);
    free_.setDebugName("framework wait lock");
}

NTSTATUS WaitLock::acquire(const LONGLONG* timeout) {
    // Only an explicit zero time-out polls and may run at DISPATCH_LEVEL; a null time-out waits
    // for ever and needs PASSIVE_LEVEL.
    const bool poll = timeout != nullptr && *timeout == 0;
    if (poll) km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfWaitLockAcquire");
    else km::verifier::requirePassive("WdfWaitLockAcquire");
    sim::Participant* me = sim::Scheduler::current();
    // Checked before waiting, because a holder waiting for its own lock would never be woken.
    if (holder_.load() == me) {
        km::verifier::fail(fmt::format("WdfWaitLockAcquire of wait lock {} by thread {}, which already holds it",
                                       static_cast<const void*>(this), km::verifier::currentThreadName()));
    }
    LARGE_INTEGER due;
    if (timeout != nullptr) due.QuadPart = *timeout;
    NTSTATUS status = KeWaitForSingleObject(&free_, Executive, KernelMode, FALSE, timeout ? &due : nullptr);
    // Any wait result other than STATUS_WAIT_0 is reported as STATUS_TIMEOUT.
    if (status != STATUS_WAIT_0) return STATUS_TIMEOUT;
    holder_.store(me);
    return STATUS_SUCCESS;
}

void WaitLock::release() {
    sim::Participant* me = sim::Scheduler::current();
    sim::Participant* holder = holder_.load();
    if (holder != me) {
        km::verifier::fail(fmt::format("WdfWaitLockRelease of wait lock {} by thread {}, which does not hold it ({})",
                                       static_cast<const void*>(this), km::verifier::currentThreadName(),
                                       holder == nullptr ? "it is free" : "another thread holds it"));
    }
    // The holder is cleared before the event is signalled, so this clear cannot overwrite the
    // holder recorded by the next thread to acquire.
    holder_.store(nullptr);
    KeSetEvent(&free_, IO_NO_INCREMENT, FALSE);
}

void WaitLock::teardown() {
    if (holder_.load() != nullptr) {
        km::verifier::fail(fmt::format("framework wait lock {} deleted while it is held",
                                       static_cast<const void*>(this)));
    }
}

}  // namespace wdf

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfWaitLockCreate");
    if (Lock == nullptr) return STATUS_INVALID_PARAMETER;
    *Lock = nullptr;
    WDFOBJECT parent = wdf::parentFor(LockAttributes, "WdfWaitLockCreate");
    *Lock = new wdf::WaitLock(parent, LockAttributes);
    return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
    return wdf::checked(Lock, "WdfWaitLockAcquire")->acquire(Timeout);
}

void WdfWaitLockRelease(WDFWAITLOCK Lock) { wdf::checked(Lock, "WdfWaitLockRelease")->release(); }
