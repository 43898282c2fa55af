// Kernel timers: waitable objects that become signalled when they expire,
// once or periodically, and may queue a deferred routine each time.
// Expiry is an alarm on the machine's clock.
#pragma once

#include <optional>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/dpc.h"

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

namespace km {

class Timer : public DispatcherObject {
public:
    const char* typeName() const override {
        return type_ == NotificationTimer ? "notification timer" : "synchronization timer";
    }
    NTSTATUS acquireFor(sim::Participant*) override {
        if (type_ == SynchronizationTimer) signalState_ = 0;
        return STATUS_WAIT_0;
    }

    void initialise(TIMER_TYPE type);
    // Returns whether the timer was already set (and is now set anew).
    bool set(LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc);
    // Returns whether the timer was set.
    bool cancel();
    bool isSet(const sim::Scheduler::Lock&) const { return alarm_.has_value(); }

private:
    void arm(sim::Scheduler::Lock& lock, sim::Time when);
    void expire(sim::Scheduler::Lock& lock);

    TIMER_TYPE type_ = NotificationTimer;
    LONG periodMs_ = 0;
    KDPC* dpc_ = nullptr;
    std::optional<sim::Scheduler::AlarmId> alarm_;
};

}  // namespace km

using KTIMER = km::Timer;
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);
