// A routine of another thread of the machine run on the calling one (lent
// work, see platform/sim/lent_work.h: a deferred routine or a USB completion
// run by the thread that advanced the clock), as a processor runs a deferred
// routine in whatever thread it interrupted. While the scope lives the
// routine sees the state it would see on its own thread: no IRQL raised, no
// spin locks, no pool owner, no thread object and no current process; the
// calling thread's own state comes back after.
#pragma once

#include "platform/kernel/thread_state.h"

namespace km {

class UserAddressSpace;

// Makes `space` the calling thread's current process; returns the one before.
UserAddressSpace* swapCurrentUserSpace(UserAddressSpace* space);

class ForeignRoutineScope {
public:
    ForeignRoutineScope();
    ~ForeignRoutineScope();
    ForeignRoutineScope(const ForeignRoutineScope&) = delete;
    ForeignRoutineScope& operator=(const ForeignRoutineScope&) = delete;

private:
    ThreadState saved_;
    UserAddressSpace* savedSpace_;
};

}  // namespace km
