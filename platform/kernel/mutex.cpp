/*
 * Implements the kernel mutex on top of the dispatcher object: a wait grants it through
 * acquireFor, which records the owner, adds one level of depth and clears the signal state.
 * release() undoes one level at a time under the scheduler lock. Only the owner's last release
 * clears ownership, sets the signal state back to 1 and wakes waiters through satisfyWaiters.
 */
#include "platform/kernel/mutex.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"

namespace km {

std::string Mutex::describe() const {
    std::string owner = owner_ ? fmt::format(" owned by '{}'", owner_->name()) : std::string(" (free)");
    return fmt::format("mutex{}{}", nameSuffix(), owner);
}

void Mutex::initialise() {
    bindToMachine();
    owner_ = nullptr;
    depth_ = 0;
    signalState_ = 1;
}

LONG Mutex::release(const char* call) {
    sim::Participant* me = sim::Scheduler::current();
    auto lk = scheduler().lock();
    if (owner_ != me) {
        std::string message = owner_ ? fmt::format("{} of {} by thread {}, which does not own it", call, describe(),
                                                   verifier::currentThreadName())
                                     : fmt::format("{} of {}, which nobody holds, by thread {}", call, describe(),
                                                   verifier::currentThreadName());
        lk.unlock();
        verifier::fail(message);
    }
    // A thread that acquired the mutex twice (depth 2) needs two releases: the first only takes
    // depth to 1 and leaves the owner and the signal state as they are.
    if (--depth_ > 0) return 0;
    owner_ = nullptr;
    signalState_ = 1;
    satisfyWaiters(lk);
    return 0;
}

}  // namespace km

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) { km::constructInPlace(Mutex, "KeInitializeMutex").initialise(); }

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    return static_cast<km::Mutex*>(km::toDispatcher(Mutex, "KeReleaseMutex"))->release("KeReleaseMutex");
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    km::Mutex* mutex = static_cast<km::Mutex*>(km::toDispatcher(Mutex, "KeReadStateMutex"));
    auto lk = mutex->scheduler().lock();
    return mutex->signalState();
}
