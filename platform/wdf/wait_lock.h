// Framework wait locks: a lock that a thread waits for through the
// scheduler, at PASSIVE_LEVEL, with an optional time-out (a negative one is
// relative, in 100 ns units; a positive one an absolute system time; zero
// polls and may be tried at DISPATCH_LEVEL; none waits for ever). It is not
// recursive. The verifier names a thread that acquires a wait lock it
// already holds (it would wait for itself), releases one it does not hold,
// or deletes one that is held.
#pragma once

#include <atomic>

#include "platform/kernel/event.h"
#include "platform/wdf/object.h"

namespace sim {
class Participant;
}

// The platform's pointer to a time-out (core/types.h has the value type only;
// an identical alias elsewhere is harmless).
using PLONGLONG = LONGLONG*;

namespace wdf {

class WaitLock : public Object {
public:
    WaitLock(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);

    // STATUS_SUCCESS, or STATUS_TIMEOUT when the time-out passed first.
    NTSTATUS acquire(const LONGLONG* timeout);
    void release();

protected:
    void teardown() override;

private:
    KEVENT free_;  // a synchronization event: signalled while nobody holds the lock
    std::atomic<sim::Participant*> holder_{nullptr};
};

}  // namespace wdf

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
void WdfWaitLockRelease(WDFWAITLOCK Lock);
