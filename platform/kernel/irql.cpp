/*
 * Keeps the IRQL per thread in a thread_local ThreadState, and reports raises and lowers in the
 * wrong direction to the verifier. ForeignRoutineScope saves the caller's state and current user
 * space, gives the foreign routine a fresh state and no user space, and restores both on
 * destruction. Nested scopes must therefore end in reverse order of creation.
 */
#include "platform/kernel/irql.h"

#include <fmt/format.h>

#include "platform/kernel/foreign_routine.h"
#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"

namespace km {
namespace {

thread_local ThreadState tState;

}  // namespace

ThreadState& threadState() { return tState; }

void resetThreadState() { tState = ThreadState{}; }

ForeignRoutineScope::ForeignRoutineScope() : saved_(std::move(tState)), savedSpace_(swapCurrentUserSpace(nullptr)) {
    // Reset explicitly because the contents of a moved-from object are not guaranteed.
    tState = ThreadState{};
}

ForeignRoutineScope::~ForeignRoutineScope() {
    tState = std::move(saved_);
    swapCurrentUserSpace(savedSpace_);
}

const char* irqlName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
        case APC_LEVEL: return "APC_LEVEL";
        case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
        // Any level above DISPATCH_LEVEL gets this generic name.
        default: return "a device level";
    }
}

}  // namespace km

KIRQL KeGetCurrentIrql() { return km::threadState().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    KIRQL current = km::threadState().irql;
    // Equal levels pass, so raising to the current level is allowed and just reports it in
    // *oldIrql.
    if (newIrql < current) {
        km::verifier::fail(fmt::format("KeRaiseIrql to {} from {} by thread {}", km::irqlName(newIrql),
                                       km::irqlName(current), km::verifier::currentThreadName()));
    }
    *oldIrql = current;
    km::threadState().irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    KIRQL current = km::threadState().irql;
    // Lowering to the current level is allowed too.
    if (newIrql > current) {
        km::verifier::fail(fmt::format("KeLowerIrql to {} from {} by thread {}", km::irqlName(newIrql),
                                       km::irqlName(current), km::verifier::currentThreadName()));
    }
    km::threadState().irql = newIrql;
}

// From PASSIVE_LEVEL this returns 0 and leaves the thread at DISPATCH_LEVEL. From DISPATCH_LEVEL
// it returns 2 and changes nothing.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
