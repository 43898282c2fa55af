// Kernel state kept per thread of the machine: the IRQL, the spin locks held
// (for the verifier's messages) and the pool owner that allocations are
// charged to.
#pragma once

#include <vector>

#include "platform/kernel/irql.h"

namespace km {

class PoolOwner;
class Thread;

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<const void*> spinLocksHeld;
    PoolOwner* poolOwner = nullptr;
    // The thread object of a system thread; null on the machine's own
    // threads and the host.
    Thread* thread = nullptr;
};

// The calling thread's state; a new participant starts from a clean one.
ThreadState& threadState();
void resetThreadState();

}  // namespace km
