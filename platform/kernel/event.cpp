/*
 * Implements kernel events on top of the dispatcher base: state changes happen under the
 * scheduler's mutex. Setting an event wakes its waiters through satisfyWaiters, and acquireFor
 * decides how many of them wake by resetting synchronisation events.
 */
#include "platform/kernel/event.h"

#include "platform/kernel/verifier.h"

namespace km {

void Event::initialise(EVENT_TYPE type, bool signalled) {
    bindToMachine();
    type_ = type;
    signalState_ = signalled ? 1 : 0;
}

LONG Event::set() {
    auto lk = scheduler().lock();
    LONG previous = signalState_;
    signalState_ = 1;
    // A notification event wakes every pending waiter; a synchronisation event wakes one, because
    // acquireFor clears its state.
    satisfyWaiters(lk);
    return previous;
}

LONG Event::reset() {
    auto lk = scheduler().lock();
    LONG previous = signalState_;
    // Resetting wakes no one, so there is nothing to satisfy.
    signalState_ = 0;
    return previous;
}

}  // namespace km

namespace {

km::Event& checked(PRKEVENT event, const char* call) {
    // The level is checked before the pointer is resolved.
    km::verifier::requireAtMost(DISPATCH_LEVEL, call);
    return static_cast<km::Event&>(*km::toDispatcher(event, call));
}

}  // namespace

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // constructInPlace reports re-initialising an event that threads wait on, then rebuilds it in
    // place.
    km::constructInPlace(Event, "KeInitializeEvent").initialise(Type, State != 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) { return checked(Event, "KeSetEvent").set(); }

LONG KeResetEvent(PRKEVENT Event) { return checked(Event, "KeResetEvent").reset(); }

// Same as KeResetEvent, with the previous state discarded.
void KeClearEvent(PRKEVENT Event) { checked(Event, "KeClearEvent").reset(); }

LONG KeReadStateEvent(PRKEVENT Event) {
    km::Event& event = checked(Event, "KeReadStateEvent");
    auto lk = event.scheduler().lock();
    return event.signalState();
}
