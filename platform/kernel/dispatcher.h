// Dispatcher objects: the kernel objects a thread can wait on (events,
// mutexes, timers, threads). Their state lives under the scheduler's mutex,
// so a signal and the wake it causes are one step, waits on several objects
// need no further locking, and the virtual clock sees every wake (the waker
// counts the wakee runnable before it lets go of the mutex).
//
// Drivers embed these objects in memory they allocate from the pool and
// free without running destructors, so a dispatcher object owns no heap
// memory: its waiters form an intrusive list of blocks that live on the
// waiting threads' stacks, and the Ke*Initialize* calls construct the object
// in place.
#pragma once

#include <new>
#include <string>

#include "platform/core/ntstatus.h"
#include "platform/kernel/object.h"
#include "platform/sim/scheduler.h"

enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
enum MODE : UCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = UCHAR;
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
using KPRIORITY = LONG;
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Scratch space the platform's wait call takes for more than
// THREAD_WAIT_OBJECTS objects; the stand-in keeps its own.
struct KWAIT_BLOCK {
    PVOID Reserved[6];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

namespace km {

class DispatcherObject : public Object {
public:
    DispatcherObject* dispatcher() override { return this; }

    bool initialised() const { return scheduler_ != nullptr; }
    sim::Scheduler& scheduler() const { return *scheduler_; }

    // A name for reports ("event 'device ready'"); the text must outlive the
    // object (a literal, or a name the owner keeps).
    void setDebugName(const char* name) { debugName_ = name; }
    // "notification event 'ready'"; under the scheduler's mutex.
    virtual std::string describe() const;

    // Whether `who` could take the object now (a mutex owned by someone else
    // is not available to `who`).
    virtual bool availableTo(const sim::Participant* who) const { return signalState_ > 0 && who != nullptr; }
    // Takes the object for `who`: resets a synchronisation event, gives a
    // mutex its owner. Returns the wait status for it (STATUS_WAIT_0).
    virtual NTSTATUS acquireFor(sim::Participant* who) = 0;

    LONG signalState() const { return signalState_; }
    bool hasWaiters() const { return firstWaiter_ != nullptr; }

    struct WaitBlock {
        sim::WaitRecord* record = nullptr;
        int index = 0;
        WaitBlock* next = nullptr;
        WaitBlock* previous = nullptr;
    };
    void addWaiter(WaitBlock& block);
    void removeWaiter(WaitBlock& block);

protected:
    // Binds the object to the calling thread's machine. Called by each type's
    // initialise(), after construction in place.
    void bindToMachine();
    // After the state changed: satisfies waiters in arrival order while the
    // object stays available to them. The scheduler's mutex is held.
    void satisfyWaiters(sim::Scheduler::Lock& lock);
    std::string nameSuffix() const;

    LONG signalState_ = 0;

private:
    sim::Scheduler* scheduler_ = nullptr;
    const char* debugName_ = nullptr;
    WaitBlock* firstWaiter_ = nullptr;
    WaitBlock* lastWaiter_ = nullptr;
};

// Constructs a dispatcher object in the memory a driver gives to its
// Ke*Initialize* call. Re-initialising an object that threads wait on is a
// verifier finding.
template <typename T>
T& constructInPlace(T* memory, const char* call);
void failReinitialisedWhileWaited(const DispatcherObject& object, const char* call);

template <typename T>
T& constructInPlace(T* memory, const char* call) {
    if (Object::heldAt(memory) && memory->initialised() && memory->hasWaiters()) {
        failReinitialisedWhileWaited(*memory, call);
    }
    return *new (memory) T();
}

// Resolves what a driver passed to a wait or signal call; a verifier finding
// when it is not an initialised waitable object.
DispatcherObject* toDispatcher(PVOID object, const char* call);

// The one wait routine behind every wait call. A time-out of zero polls; a
// negative one is relative, in 100 ns units; a positive one an absolute
// system time. Blocking above APC_LEVEL is a verifier finding. `idle` marks
// a daemon waiting for work (see sim::WaitRecord::idle).
NTSTATUS waitForObjects(ULONG count, DispatcherObject* const* objects, WAIT_TYPE waitType,
                        const LARGE_INTEGER* timeout, const char* call, bool idle = false);

// The instant a platform time-out names, on the machine's clock.
sim::Time deadlineFor(const LARGE_INTEGER& timeout, sim::Time now);

}  // namespace km

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
