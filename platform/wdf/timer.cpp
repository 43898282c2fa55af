#include "platform/wdf/timer.h"

#include <fmt/format.h>

#include <limits>

#include "platform/kernel/event.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

// The timer whose callback the calling thread runs.
thread_local Timer* tRunning = nullptr;

struct RunningScope {
    explicit RunningScope(Timer* timer) : previous(tRunning) { tRunning = timer; }
    ~RunningScope() { tRunning = previous; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    Timer* previous;
};

Timer* checked(WDFTIMER timer, const char* call) {
    if (timer == nullptr) km::verifier::fail(fmt::format("{} given a null timer", call));
    return timer;
}

void signalPassed(PKDPC, PVOID event, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
}

}  // namespace

void flushDeferredRoutines(const char* call) {
    km::verifier::requirePassive(call);
    // The thread runs routines in the order queued: once this marker has
    // run, so has everything before it, and no routine queued before is
    // still running.
    KEVENT passed;
    KeInitializeEvent(&passed, NotificationEvent, FALSE);
    passed.setDebugName("deferred routines flushed");
    KDPC marker;
    KeInitializeDpc(&marker, &signalPassed, &passed);
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&passed, Executive, KernelMode, FALSE, nullptr);
}

Timer::Timer(Device* device, Object* parent, const WDF_TIMER_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes)
    : QuiescingObject("timer", parent, attributes),
      device_(device),
      deviceName_(describeDevice(device)),
      config_(config) {
    KeInitializeTimerEx(&timer_, NotificationTimer);
    timer_.setDebugName("framework timer");
    // The deferred routine runs charged to the device.
    km::PoolOwnerScope scope(*device->poolOwner());
    KeInitializeDpc(&dpc_, &deferredRoutine, this);
}

void Timer::deferredRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* timer = static_cast<Timer*>(context);
    // Deleting the timer from elsewhere waits for this routine, so the timer
    // is here; the reference keeps it while its callback deletes it.
    timer->reference();
    {
        RunningScope scope(timer);
        timer->config_.EvtTimerFunc(timer);
    }
    timer->dereference();
}

bool Timer::start(LONGLONG dueTime) {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    return KeSetTimerEx(&timer_, due, LONG(config_.Period), &dpc_) != FALSE;
}

bool Timer::cancel() {
    bool wasSet = KeCancelTimer(&timer_) != FALSE;
    bool wasQueued = KeRemoveQueueDpc(&dpc_) != FALSE;
    return wasSet || wasQueued;
}

bool Timer::stop(bool wait) {
    bool stopped;
    {
        std::lock_guard lk(mutex_);
        stopped = cancel();
    }
    // (From the timer's own callback a wait could never end; the callback
    // runs at DISPATCH_LEVEL, where WdfTimerStop refuses to wait.)
    if (wait) flushDeferredRoutines("WdfTimerStop with Wait");
    return stopped;
}

void Timer::quiesce() {
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
        cancel();
    }
    // From its own callback: nothing else of this timer can be queued (the
    // clock stands still while the callback runs), and the callback's
    // reference keeps the memory.
    if (tRunning == this) return;
    flushDeferredRoutines("deleting a framework timer");
}

void Timer::requireIdleBeforeFree() {
    bool set;
    bool queued;
    {
        auto lk = timer_.scheduler().lock();
        set = timer_.isSet(lk);
        queued = dpc_.Queued != 0;
    }
    if (set || queued) {
        // Keep the kernel from touching the memory, then report.
        cancel();
        km::verifier::fail(fmt::format("framework timer {} of {} freed while its {} (its last reference was dropped "
                                       "by someone who did not hold one)",
                                       static_cast<const void*>(this), deviceName_,
                                       set ? "kernel timer is still set" : "deferred routine is still queued"));
    }
}

}  // namespace wdf

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfTimerCreate");
    if (Timer == nullptr) return STATUS_INVALID_PARAMETER;
    *Timer = nullptr;
    if (Config == nullptr || Config->EvtTimerFunc == nullptr) return STATUS_INVALID_PARAMETER;
    if (Config->Period > ULONG(std::numeric_limits<LONG>::max())) return STATUS_INVALID_PARAMETER;
    // As for work items: a parent under a device is required.
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) return STATUS_INVALID_PARAMETER;
    if (Attributes->ExecutionLevel == WdfExecutionLevelPassive) return STATUS_NOT_SUPPORTED;
    wdf::Device* device = wdf::deviceOf(Attributes->ParentObject);
    if (device == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    *Timer = new wdf::Timer(device, Attributes->ParentObject, *Config, Attributes);
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfTimerStart");
    return wdf::checked(Timer, "WdfTimerStart")->start(DueTime) ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    km::verifier::requireAtMost(Wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfTimerStop");
    return wdf::checked(Timer, "WdfTimerStop")->stop(Wait != 0) ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) { return wdf::checked(Timer, "WdfTimerGetParentObject")->parent(); }
