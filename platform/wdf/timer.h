// Framework timers: a driver callback run at DISPATCH_LEVEL on the machine's
// deferred-routine thread when the timer expires, once or every Period
// milliseconds. The kernel's timer and deferred routine do the timing, on the
// machine's virtual clock. A timer belongs under a device (its parent is the
// device, a queue or another object below one), and goes with it; its
// deferred routine is charged to that device's pool owner.
//
//  - WdfTimerStart: a negative due time is relative, in 100 ns units; a
//    positive one an absolute system time. Returns whether the timer was
//    already set (it is set anew).
//  - WdfTimerStop: returns whether the stop kept a callback from running (the
//    timer was set, or its deferred routine queued). With Wait (PASSIVE_LEVEL
//    only) it also waits until no callback is running: it lets the
//    deferred-routine thread pass every routine queued before it.
//  - Deleting the timer (or its parent) stops it and waits the same way, at
//    PASSIVE_LEVEL, before the driver's cleanup callback runs; from then on
//    starts are ignored. The callback may delete its own timer: the timer is
//    stopped without waiting, and its memory stays until the callback has
//    returned.
//
// TolerableDelay is accepted and has no effect: the virtual clock is exact.
// AutomaticSerialization is recorded; the framework has no synchronization
// scopes yet. Timers at WdfExecutionLevelPassive are not provided
// (STATUS_NOT_SUPPORTED).
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel/dpc.h"
#include "platform/kernel/timer.h"
#include "platform/wdf/quiescing_object.h"

using PFN_WDF_TIMER = void (*)(WDFTIMER Timer);

struct WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;  // milliseconds; zero: once
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG*;

inline void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG config, PFN_WDF_TIMER function) {
    *config = WDF_TIMER_CONFIG{};
    config->Size = sizeof(WDF_TIMER_CONFIG);
    config->EvtTimerFunc = function;
    config->AutomaticSerialization = TRUE;
}

inline void WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG config, PFN_WDF_TIMER function, LONG period) {
    WDF_TIMER_CONFIG_INIT(config, function);
    config->Period = ULONG(period);
}

namespace wdf {

class Device;

class Timer : public QuiescingObject {
public:
    Timer(Device* device, Object* parent, const WDF_TIMER_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes);

    Device* device() const { return device_; }
    bool automaticSerialization() const { return config_.AutomaticSerialization != 0; }

    bool start(LONGLONG dueTime);
    bool stop(bool wait);

protected:
    void quiesce() override;
    void requireIdleBeforeFree() override;

private:
    static void deferredRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);
    // Cancels the kernel timer and a queued deferred routine; true if either
    // was pending.
    bool cancel();

    Device* device_;
    std::string deviceName_;  // for verifier messages, taken while the device exists
    WDF_TIMER_CONFIG config_;
    std::mutex mutex_;  // orders starts against a deletion
    bool closed_ = false;
    KTIMER timer_;
    KDPC dpc_;
};

// Returns once the deferred-routine thread has run every routine queued
// before the call (PASSIVE_LEVEL).
void flushDeferredRoutines(const char* call);

}  // namespace wdf

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer);
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);
