/*
 * Spin locks kept in their lock word, which is 0 when free and holds the holder's thread-state
 * address when taken. Acquiring raises to DISPATCH_LEVEL (or requires it), then spins on a
 * compare-exchange. The lock is then added to the thread's spinLocksHeld list, which ServiceThread
 * checks after each routine. Releasing checks the holder and the level, takes the lock off that
 * list and stores 0; only then does the level drop. The in-stack queued calls use the same word
 * and keep the lock and old IRQL in the handle.
 */
#include "platform/kernel/spinlock.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/sim/scheduler.h"

namespace {

// The holder's mark in the lock word: its thread state, never zero.
ULONG_PTR holderMark() { return reinterpret_cast<ULONG_PTR>(&km::threadState()); }

void acquireAtDispatch(PKSPIN_LOCK lock, const char* call) {
    if (lock == nullptr) km::verifier::fail(fmt::format("{} given a null spin lock", call));
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR mark = holderMark();
    // A thread that already holds the lock would otherwise spin on itself for ever.
    if (word.load(std::memory_order_relaxed) == mark) {
        km::verifier::fail(fmt::format("{} of spin lock {} by thread {}, which already holds it", call,
                                       static_cast<const void*>(lock), km::verifier::currentThreadName()));
    }
    ULONG_PTR expected = 0;
    unsigned spins = 0;
    while (!word.compare_exchange_weak(expected, mark, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed compare_exchange_weak, spurious or not, writes the current word into
        // `expected`, so it must be reset to 0 before the next try.
        expected = 0;
        // Every 1024 failed tries, checkAlive gets to act on a failed machine, and the thread
        // yields.
        if (++spins % 1024 == 0) {
            // A holder that failed the machine will never release; do not spin for ever.
            if (sim::Participant* me = sim::Scheduler::current(); me && me->scheduler().failed()) {
                auto lk = me->scheduler().lock();
                me->scheduler().checkAlive(lk);
            }
            std::this_thread::yield();
        }
    }
    km::threadState().spinLocksHeld.push_back(lock);
}

void releaseAtDispatch(PKSPIN_LOCK lock, const char* call) {
    if (lock == nullptr) km::verifier::fail(fmt::format("{} given a null spin lock", call));
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR holder = word.load(std::memory_order_relaxed);
    if (holder != holderMark()) {
        km::verifier::fail(fmt::format("{} of spin lock {} by thread {}, which does not hold it ({})", call,
                                       static_cast<const void*>(lock), km::verifier::currentThreadName(),
                                       holder == 0 ? "it is free" : "another thread holds it"));
    }
    // Both release paths end here, so each must still be at DISPATCH_LEVEL.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        km::verifier::fail(fmt::format("{} of spin lock {} at {} by thread {}", call, static_cast<const void*>(lock),
                                       km::irqlName(KeGetCurrentIrql()), km::verifier::currentThreadName()));
    }
    auto& held = km::threadState().spinLocksHeld;
    held.erase(std::find(held.begin(), held.end(), static_cast<const void*>(lock)));
    // The lock leaves the held list before it reads as free, so no other thread can take it while
    // this thread still lists it.
    word.store(0, std::memory_order_release);
}

void requireDispatch(const char* call) {
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        km::verifier::fail(fmt::format("{} called at {} by thread {}", call, km::irqlName(KeGetCurrentIrql()),
                                       km::verifier::currentThreadName()));
    }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    // Checked before raising, since the raise would hide a caller already above DISPATCH_LEVEL.
    km::verifier::requireAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    acquireAtDispatch(SpinLock, "KeAcquireSpinLock");
    *OldIrql = old;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Released before lowering, because releaseAtDispatch insists on DISPATCH_LEVEL.
    releaseAtDispatch(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    requireDispatch("KeAcquireSpinLockAtDpcLevel");
    acquireAtDispatch(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    releaseAtDispatch(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
    LockHandle->Lock = SpinLock;
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    LockHandle->Lock = SpinLock;
    // If this handle is released with KeReleaseInStackQueuedSpinLock, it lowers only to
    // DISPATCH_LEVEL, so the level stays unchanged.
    LockHandle->OldIrql = DISPATCH_LEVEL;
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLockFromDpcLevel(LockHandle->Lock);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    // TRUE means free at the moment of the read; another thread may take it immediately after.
    return std::atomic_ref<ULONG_PTR>(*SpinLock).load(std::memory_order_relaxed) == 0 ? TRUE : FALSE;
}
