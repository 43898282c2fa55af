/*
 * Implements framework spin lock objects over a kernel spin lock, together with the C entry points
 * that create, acquire and release them. WdfSpinLockCreate builds a wdf::SpinLock under the parent
 * that wdf::parentFor returns. Acquire and release first pass through checked, which reports a
 * null handle to the verifier, and then call the kernel. The IRQL from before the acquire is kept
 * in the object until the release. teardown reports a lock that is deleted while still held.
 */
#include "platform/wdf/spin_lock.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

SpinLock* checked(WDFSPINLOCK lock, const char* call) {
    if (lock == nullptr) km::verifier::fail(fmt::format("{} given a null spin lock", call));
    return lock;
}

}  // namespace

SpinLock::SpinLock(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes) : Object("spin lock", parent, attributes) {
    KeInitializeSpinLock(&lock_);
}

void SpinLock::acquire() {
    KIRQL previous;
    KeAcquireSpinLock(&lock_, &previous);
    // The value is stored only after the kernel lock is taken, so only the current holder writes
    // it, and it cannot clobber the level a previous holder still needs.
    previousIrql_.store(previous, std::memory_order_relaxed);
}

// The saved level is read before the kernel release, so a thread that acquires next cannot
// overwrite it first.
void SpinLock::release() { KeReleaseSpinLock(&lock_, previousIrql_.load(std::memory_order_relaxed)); }

void SpinLock::teardown() {
    // KeTestSpinLock returns FALSE when the lock is busy, which means a holder still exists at
    // delete time.
    if (KeTestSpinLock(&lock_) == FALSE) {
        km::verifier::fail(fmt::format("framework spin lock {} deleted while it is held",
                                       static_cast<const void*>(this)));
    }
}

}  // namespace wdf

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfSpinLockCreate");
    if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
    *SpinLock = nullptr;
    WDFOBJECT parent = wdf::parentFor(SpinLockAttributes, "WdfSpinLockCreate");
    *SpinLock = new wdf::SpinLock(parent, SpinLockAttributes);
    return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK SpinLock) { wdf::checked(SpinLock, "WdfSpinLockAcquire")->acquire(); }

void WdfSpinLockRelease(WDFSPINLOCK SpinLock) { wdf::checked(SpinLock, "WdfSpinLockRelease")->release(); }
