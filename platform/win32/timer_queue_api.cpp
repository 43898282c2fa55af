/*
 * Emulates the Win32 timer-queue calls for simulated processes. Each timer is a kernel object
 * served by its own process thread, which waits on an auto-reset wake event until the due time on
 * the machine's clock, runs the callback, and re-arms when it has a period. Change and cancel
 * update the timer under its mutex and set wake so the thread re-reads its state. A queue shares
 * one Completion with its timers, counting their live threads, refusing timers after deletion and
 * signalling the deleter's events once the count reaches zero.
 */
#include "platform/win32/timer_queue_api.h"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

// Every call here goes through this; a calling thread with no current process is a logic error,
// not a Win32 failure.
win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

// What a queue's deletion waits for: its timers' threads to end.
struct Completion {
    // Guards pending, deleted and events.
    std::mutex mutex;
    int pending = 0;  // timer threads not yet ended
    // Set by DeleteTimerQueueEx; afterwards CreateTimerQueueTimer refuses the queue and the last
    // ending timer sets events.
    bool deleted = false;
    std::vector<km::ObjectRef<win32::EventObject>> events;
    // Notification event, signalled while pending is 0 and reset when the first timer is added.
    std::unique_ptr<km::Event> allEnded;

    // Example: with pending 2, the first call leaves 1 and returns; the second reaches 0, sets
    // allEnded, and sets events only if the queue is already deleted. The events are swapped out
    // under the lock and set after it is released.
    void timerEnded() {
        std::vector<km::ObjectRef<win32::EventObject>> toSet;
        {
            std::lock_guard lk(mutex);
            if (--pending > 0) return;
            allEnded->set();
            if (!deleted) return;
            toSet.swap(events);
        }
        for (auto& event : toSet) event->set();
    }
};

class TimerObject : public km::Object {
public:
    const char* typeName() const override { return "timer"; }

    std::mutex mutex;
    WAITORTIMERCALLBACK callback = nullptr;
    PVOID parameter = nullptr;
    // Empty while disarmed, as after a one-shot fire; the run loop then waits on wake with no
    // time-out.
    std::optional<sim::Time> due;
    // Zero makes the timer one-shot.
    sim::Duration period{0};
    bool cancelled = false;
    // True only while the callback runs; cancel reports it to the deleter.
    bool running = false;
    bool ended = false;
    // Events from a deletion that came before the thread ended; set once it has.
    std::vector<km::ObjectRef<win32::EventObject>> completionEvents;
    // Auto-reset, so one set wakes the waiting thread once to re-read due and cancelled.
    std::unique_ptr<km::Event> wake;
    // Notification event set when run ends; a blocking delete waits on it.
    std::unique_ptr<km::Event> endedEvent;
    std::shared_ptr<Completion> queue;
    HANDLE handle = nullptr;  // the program's handle, closed with the timer

    // Body of the timer's own thread; it returns only after cancellation.
    void run() {
        sim::Scheduler& scheduler = process().system().machine().scheduler();
        for (;;) {
            std::optional<sim::Time> deadline;
            {
                std::lock_guard lk(mutex);
                if (cancelled) break;
                // due is copied under the lock so the wait below runs unlocked.
                deadline = due;
            }
            sim::Time now = scheduler.now();
            if (!deadline || *deadline > now) {
                km::DispatcherObject* object = wake.get();
                LARGE_INTEGER timeout;
                // A negative time-out is relative, the convention of the kernel wait it is passed
                // to.
                if (deadline) timeout.QuadPart = -(*deadline - now).count() / 100;
                km::waitForObjects(1, &object, WaitAny, deadline ? &timeout : nullptr, "timer queue thread",
                                   !deadline);
                // Woken or timed out, the loop re-reads due and cancelled before firing.
                continue;
            }
            {
                std::lock_guard lk(mutex);
                // A cancel may have arrived between the two locked sections; checking again means
                // a cancelled timer never starts its callback here.
                if (cancelled) break;
                running = true;
                // Clearing due leaves a one-shot timer disarmed after this fire.
                due.reset();
            }
            // Called without the mutex, so ChangeTimerQueueTimer can still take it from inside the
            // callback; TRUE is the timer-fired flag.
            callback(parameter, TRUE);
            std::lock_guard lk(mutex);
            running = false;
            // The next due counts from the callback's end: with a 100 ms period and the callback
            // done at 1030 ms, the next fire is at 1130 ms.
            if (period.count() > 0 && !cancelled) due = scheduler.now() + period;
        }
        std::vector<km::ObjectRef<win32::EventObject>> toSet;
        {
            // Setting ended and taking the events in one locked step means cancel either adds its
            // event before this and it is set here, or sees ended and sets it itself.
            std::lock_guard lk(mutex);
            ended = true;
            toSet.swap(completionEvents);
        }
        endedEvent->set();
        for (auto& event : toSet) event->set();
        // Last, so the queue's completion is signalled only after this timer's own events.
        queue->timerEnded();
    }
};

class TimerQueueObject : public km::Object {
public:
    const char* typeName() const override { return "timer queue"; }
    std::mutex mutex;
    // Timers still in the queue, for DeleteTimerQueueEx to cancel.
    std::vector<km::ObjectRef<TimerObject>> timers;
    // Shared with each timer, so it outlives the queue's handle while timer threads still run.
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();
};

std::unique_ptr<km::Event> makeEvent(EVENT_TYPE type, bool signalled, const char* name) {
    auto event = std::make_unique<km::Event>();
    event->initialise(type, signalled);
    event->setDebugName(name);
    return event;
}

sim::Duration ms(DWORD milliseconds) { return std::chrono::milliseconds(milliseconds); }

// Sets the last error and gives the FALSE these calls return on failure.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Cancels `timer` and says whether its callback is running now.
bool cancel(TimerObject& timer, const km::ObjectRef<win32::EventObject>& completion) {
    bool running = false;
    bool ended = false;
    {
        std::lock_guard lk(timer.mutex);
        timer.cancelled = true;
        running = timer.running;
        ended = timer.ended;
        // Registered only while the thread still runs; once it has ended, the event is set at once
        // below.
        if (completion && !ended) timer.completionEvents.push_back(completion);
    }
    // Wakes the thread so it sees cancelled even in an untimed wait.
    timer.wake->set();
    if (completion && ended) completion->set();
    // true means the callback was mid-call when the timer was cancelled.
    return running;
}

void waitFor(km::Event& event) {
    km::DispatcherObject* object = &event;
    km::waitForObjects(1, &object, WaitAny, nullptr, "timer deletion");
}

}  // namespace

HANDLE CreateTimerQueue() {
    if (auto injected = process().system().takeInjectedFailure("CreateTimerQueue")) {
        SetLastError(*injected);
        return nullptr;
    }
    auto* queue = new TimerQueueObject();
    // Starts signalled: a queue with no timers has nothing to wait for.
    queue->completion->allEnded = makeEvent(NotificationEvent, true, "timer queue's callbacks");
    HANDLE handle = process().insert(queue);
    // Drops the reference that new created, leaving the object to the handle taken out by insert.
    queue->dereference();
    return handle;
}

// The last argument, the flags, is ignored. Checks run in order: queue handle, pointers, injected
// failure.
BOOL CreateTimerQueueTimer(PHANDLE timer, HANDLE queueHandle, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG) {
    km::ObjectRef<TimerQueueObject> queue = process().reference<TimerQueueObject>(queueHandle);
    if (!queue) return fail(ERROR_INVALID_HANDLE);
    if (timer == nullptr || callback == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (auto injected = process().system().takeInjectedFailure("CreateTimerQueueTimer")) return fail(*injected);
    auto* object = new TimerObject();
    object->callback = callback;
    object->parameter = parameter;
    // dueTime counts from now on the machine's clock; 0 fires as soon as the thread runs.
    object->due = process().system().machine().now() + ms(dueTime);
    object->period = ms(period);
    object->wake = makeEvent(SynchronizationEvent, false, "timer change");
    object->endedEvent = makeEvent(NotificationEvent, false, "timer ended");
    object->queue = queue->completion;
    {
        std::lock_guard lk(queue->completion->mutex);
        // A deleted queue takes no new timers; the object's only reference is dropped.
        if (queue->completion->deleted) {
            object->dereference();
            return fail(ERROR_INVALID_HANDLE);
        }
        // The first pending timer makes allEnded unsignalled until its thread ends.
        if (queue->completion->pending++ == 0) queue->completion->allEnded->reset();
    }
    {
        std::lock_guard lk(queue->mutex);
        // share adds a reference for the queue's list.
        queue->timers.push_back(km::ObjectRef<TimerObject>::share(object));
    }
    *timer = process().insert(object);
    // Kept so DeleteTimerQueueEx can close the program's handle.
    object->handle = *timer;
    // adopt hands the creation reference to the thread, which keeps the timer alive until run
    // returns.
    HANDLE thread = process().startThread("timer queue thread", [keep = km::ObjectRef<TimerObject>::adopt(object)] {
        keep->run();
        return DWORD(0);
    });
    // Closes only the handle; the thread runs on.
    process().close(thread);
    return TRUE;
}

// The queue argument is not used. A cancelled timer can't be changed; otherwise due and period are
// replaced, measured from now, and the thread is woken to pick them up.
BOOL ChangeTimerQueueTimer(HANDLE, HANDLE timer, ULONG dueTime, ULONG period) {
    km::ObjectRef<TimerObject> object = process().reference<TimerObject>(timer);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard lk(object->mutex);
        if (object->cancelled) return fail(ERROR_INVALID_HANDLE);
        object->due = process().system().machine().now() + ms(dueTime);
        object->period = ms(period);
    }
    object->wake->set();
    return TRUE;
}

// completionEvent null: no waiting and no event; INVALID_HANDLE_VALUE: block until the thread
// ends; any other event: set when it ends.
BOOL DeleteTimerQueueTimer(HANDLE queueHandle, HANDLE timer, HANDLE completionEvent) {
    km::ObjectRef<TimerObject> object = process().reference<TimerObject>(timer);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    km::ObjectRef<win32::EventObject> completion;
    if (completionEvent != nullptr && completionEvent != INVALID_HANDLE_VALUE) {
        completion = process().reference<win32::EventObject>(completionEvent);
        if (!completion) return fail(ERROR_INVALID_HANDLE);
    }
    // A handle that names no queue leaves every list alone; the timer is deleted anyway.
    if (km::ObjectRef<TimerQueueObject> queue = process().reference<TimerQueueObject>(queueHandle)) {
        std::lock_guard lk(queue->mutex);
        std::erase_if(queue->timers, [&](const km::ObjectRef<TimerObject>& t) { return t.get() == object.get(); });
    }
    // The local reference keeps the object alive after its handle is closed.
    process().close(timer);
    bool running = cancel(*object.get(), completion);
    if (completionEvent == INVALID_HANDLE_VALUE) {
        waitFor(*object->endedEvent);
        return TRUE;
    }
    // A non-blocking deletion while the callback runs returns FALSE with ERROR_IO_PENDING, though
    // the timer is already cancelled.
    return running ? fail(ERROR_IO_PENDING) : TRUE;
}

BOOL DeleteTimerQueueEx(HANDLE queueHandle, HANDLE completionEvent) {
    if (auto injected = process().system().takeInjectedFailure("DeleteTimerQueueEx")) {
        SetLastError(*injected);
        return FALSE;
    }
    km::ObjectRef<TimerQueueObject> queue = process().reference<TimerQueueObject>(queueHandle);
    if (!queue) return fail(ERROR_INVALID_HANDLE);
    km::ObjectRef<win32::EventObject> completion;
    if (completionEvent != nullptr && completionEvent != INVALID_HANDLE_VALUE) {
        completion = process().reference<win32::EventObject>(completionEvent);
        if (!completion) return fail(ERROR_INVALID_HANDLE);
    }
    std::vector<km::ObjectRef<TimerObject>> timers;
    {
        std::lock_guard lk(queue->mutex);
        // Taken out under the lock so cancelling runs without it.
        timers.swap(queue->timers);
    }
    bool anyRunning = false;
    for (auto& timer : timers) {
        // cancel is on the left so it runs for every timer; with anyRunning first,
        // short-circuiting would skip the rest once one was running.
        anyRunning = cancel(*timer.get(), {}) || anyRunning;
        process().close(timer->handle);
    }
    bool allEnded = false;
    {
        std::lock_guard lk(queue->completion->mutex);
        // From here timerEnded sets events and no timer can be added.
        queue->completion->deleted = true;
        allEnded = queue->completion->pending == 0;
        if (completion && !allEnded) queue->completion->events.push_back(completion);
    }
    // Nothing is pending, so no timer thread will set the event; it is set here.
    if (completion && allEnded) completion->set();
    process().close(queueHandle);
    if (completionEvent == INVALID_HANDLE_VALUE) {
        // allEnded is set when the last timer thread ends.
        waitFor(*queue->completion->allEnded);
        return TRUE;
    }
    return anyRunning ? fail(ERROR_IO_PENDING) : TRUE;
}
