/*
 * Drives kernel timers from alarms on the scheduler's clock: set replaces any pending alarm and
 * clears the signal, and expiry signals the timer, wakes its waiters, queues the optional DPC and
 * re-arms a periodic timer. Setting, cancelling, expiring and reading the state all hold the
 * scheduler lock.
 */
#include "platform/kernel/timer.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

void Timer::initialise(TIMER_TYPE type) {
    bindToMachine();
    type_ = type;
}

bool Timer::set(LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc) {
    auto lk = scheduler().lock();
    bool wasSet = alarm_.has_value();
    // A pending alarm is cancelled first so an old expiry can never fire after re-setting.
    if (wasSet) scheduler().cancelAlarm(lk, *alarm_);
    alarm_.reset();
    signalState_ = 0;
    periodMs_ = periodMs;
    dpc_ = dpc;
    arm(lk, deadlineFor(dueTime, scheduler().now(lk)));
    return wasSet;
}

bool Timer::cancel() {
    auto lk = scheduler().lock();
    if (!alarm_) return false;
    scheduler().cancelAlarm(lk, *alarm_);
    alarm_.reset();
    return true;
}

void Timer::arm(sim::Scheduler::Lock& lock, sim::Time when) {
    // The callback captures this, so a set timer must stay in memory until it expires or is
    // cancelled.
    alarm_ = scheduler().addAlarm(lock, when, [this](sim::Scheduler::Lock& l) { expire(l); });
}

void Timer::expire(sim::Scheduler::Lock& lock) {
    // Cleared before anything else so isSet reports false while the expiry runs, unless re-armed
    // below.
    alarm_.reset();
    signalState_ = 1;
    satisfyWaiters(lock);
    if (dpc_ != nullptr) {
        // Queued with null system arguments on every expiry, periodic ones included.
        static_cast<World*>(scheduler().services)->deferred().insert(lock, *dpc_, nullptr, nullptr);
    }
    // Each period counts from this expiry; e.g. period 100 re-arms at now + 100 ms.
    if (periodMs_ > 0) arm(lock, scheduler().now(lock) + std::chrono::milliseconds(periodMs_));
}

}  // namespace km

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    km::constructInPlace(Timer, "KeInitializeTimerEx").initialise(Type);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    // Zero means a one-shot timer; a negative period is rejected.
    if (Period < 0) km::verifier::fail(fmt::format("KeSetTimerEx given a negative period ({} ms)", Period));
    auto* timer = static_cast<km::Timer*>(km::toDispatcher(Timer, "KeSetTimerEx"));
    return timer->set(DueTime, Period, Dpc) ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    return static_cast<km::Timer*>(km::toDispatcher(Timer, "KeCancelTimer"))->cancel() ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    auto* timer = static_cast<km::Timer*>(km::toDispatcher(Timer, "KeReadStateTimer"));
    auto lk = timer->scheduler().lock();
    return timer->signalState() > 0 ? TRUE : FALSE;
}
