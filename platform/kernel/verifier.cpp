/*
 * Enforces platform rules for the calling simulated thread and turns a broken one into a machine
 * failure. requireAtMost reads the thread's IRQL and held spin locks from threadState() and builds
 * a message naming the call, the level and the thread. fail records that message with the calling
 * participant's scheduler, under the scheduler's lock.
 */
#include "platform/kernel/verifier.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/kernel/thread_state.h"
#include "platform/sim/scheduler.h"

namespace km::verifier {

void fail(const std::string& message) {
    sim::Participant* me = sim::Scheduler::current();
    // A thread outside every machine has no scheduler to fail, so the finding becomes a
    // std::logic_error instead.
    if (me == nullptr) throw std::logic_error("verifier: " + message + " (on a thread outside the machine)");
    auto lock = me->scheduler().lock();
    me->scheduler().fail(lock, sim::FailureKind::Verifier, message);
}

std::string currentThreadName() {
    sim::Participant* me = sim::Scheduler::current();
    return me ? fmt::format("'{}'", me->name()) : std::string("(outside the machine)");
}

void requireAtMost(KIRQL maximum, std::string_view call) {
    KIRQL irql = threadState().irql;
    if (irql <= maximum) return;
    std::string held;
    if (!threadState().spinLocksHeld.empty()) {
        // Only the first held spin lock is named, together with the count: " holding 2 spin
        // lock(s), first at ...".
        held = fmt::format(" holding {} spin lock(s), first at {}", threadState().spinLocksHeld.size(),
                           threadState().spinLocksHeld.front());
    }
    fail(fmt::format("{} called at {} by thread {}{}", call, irqlName(irql), currentThreadName(), held));
}

void requirePassive(std::string_view call) { requireAtMost(PASSIVE_LEVEL, call); }

}  // namespace km::verifier
