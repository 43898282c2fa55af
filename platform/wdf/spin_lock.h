// Framework spin locks: a kernel spin lock in a framework object. Acquiring
// raises to DISPATCH_LEVEL and releasing returns to the level before, and the
// kernel's checks apply (a recursive acquisition, a release by a thread that
// does not hold the lock or at another level, blocking while holding it).
// Deleting a lock that is held is a verifier finding.
#pragma once

#include <atomic>

#include "platform/kernel/spinlock.h"
#include "platform/wdf/object.h"

namespace wdf {

class SpinLock : public Object {
public:
    SpinLock(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);

    void acquire();
    void release();

protected:
    void teardown() override;

private:
    KSPIN_LOCK lock_ = 0;
    // The level to return to, written by the holder; atomic so that a
    // release by a thread that does not hold the lock reads it without a race
    // before the kernel reports that.
    std::atomic<KIRQL> previousIrql_{PASSIVE_LEVEL};
};

}  // namespace wdf

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock);
void WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
void WdfSpinLockRelease(WDFSPINLOCK SpinLock);
