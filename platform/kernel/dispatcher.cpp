/*
 * Implements waiting on dispatcher objects. Each object keeps an intrusive, doubly linked list of
 * WaitBlocks that live on the waiters' stacks. waitForObjects first takes any object that is
 * available at once; otherwise, unless polling, it links one block per object, all pointing at a
 * single WaitRecord, and blocks in the scheduler. A signalling type calls satisfyWaiters, which
 * walks the list in arrival order, acquires the object for each waiter and wakes it with the index
 * of the object that woke it. The waiter then unlinks all its blocks.
 */
#include "platform/kernel/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/kernel/time.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

void failReinitialisedWhileWaited(const DispatcherObject& object, const char* call) {
    verifier::fail(fmt::format("{} re-initialised {} while threads wait on it", call, object.describe()));
}

// A non-null scheduler_ is what initialised() tests, so the object counts as initialised only
// after this call.
void DispatcherObject::bindToMachine() { scheduler_ = &world().scheduler(); }

// Appends at the tail, so the list holds waiters in arrival order.
void DispatcherObject::addWaiter(WaitBlock& block) {
    block.next = nullptr;
    block.previous = lastWaiter_;
    if (lastWaiter_) lastWaiter_->next = &block;
    else firstWaiter_ = &block;
    lastWaiter_ = &block;
}

// Unlinks from any position, including head and tail; the block must currently be on this object's
// list.
void DispatcherObject::removeWaiter(WaitBlock& block) {
    if (block.previous) block.previous->next = block.next;
    else firstWaiter_ = block.next;
    if (block.next) block.next->previous = block.previous;
    else lastWaiter_ = block.previous;
    block.next = block.previous = nullptr;
}

std::string DispatcherObject::nameSuffix() const {
    // Without a debug name, the object's address identifies it in reports.
    return debugName_ == nullptr ? fmt::format(" at {}", static_cast<const void*>(this))
                                 : fmt::format(" '{}'", debugName_);
}

std::string DispatcherObject::describe() const { return fmt::format("{}{}", typeName(), nameSuffix()); }

// A record waiting on several objects has a block on each of them, so one satisfied elsewhere or
// timed out is skipped here, not satisfied twice.
void DispatcherObject::satisfyWaiters(sim::Scheduler::Lock& lock) {
    for (WaitBlock* block = firstWaiter_; block != nullptr; block = block->next) {
        sim::WaitRecord& record = *block->record;
        if (record.outcome != sim::WaitRecord::Outcome::Pending) continue;
        // The walk stops at the first pending waiter the object cannot serve, so later arrivals
        // never overtake it. After a synchronisation event is acquired it is no longer signalled,
        // so one waiter wakes; a notification event stays signalled and wakes all.
        if (!availableTo(record.who)) break;
        acquireFor(record.who);
        // The block's index tells the waiter which of its objects satisfied it.
        scheduler_->wake(lock, record, block->index);
    }
}

DispatcherObject* toDispatcher(PVOID object, const char* call) {
    if (object == nullptr) verifier::fail(fmt::format("{} given a null object", call));
    // heldAt is checked before any virtual call, so random memory is reported rather than
    // dispatched through.
    if (!Object::heldAt(object)) {
        verifier::fail(fmt::format("{} given memory at {} that holds no initialised object", call, object));
    }
    DispatcherObject* dispatcher = static_cast<Object*>(object)->dispatcher();
    if (dispatcher == nullptr) {
        verifier::fail(fmt::format("{} given a {} object, which cannot be waited on", call,
                                   static_cast<Object*>(object)->typeName()));
    }
    if (!dispatcher->initialised()) {
        verifier::fail(fmt::format("{} given an uninitialised {}", call, dispatcher->typeName()));
    }
    return dispatcher;
}

sim::Time deadlineFor(const LARGE_INTEGER& timeout, sim::Time now) {
    // Relative: -10,000,000 gives now + Duration(1,000,000,000), the 100 ns units scaled by 100.
    if (timeout.QuadPart < 0) return now + sim::Duration(-timeout.QuadPart * 100);
    // An absolute system time.
    LONGLONG sinceBoot = timeout.QuadPart - world().time().bootSystemTime();
    // Absolute: measured from boot rather than from now, and a time before boot is clamped to the
    // boot instant.
    return sim::Time(std::max<LONGLONG>(sinceBoot, 0) * 100);
}

namespace {

struct WaitDescription {
    ULONG count;
    DispatcherObject* const* objects;
};

std::string describeWait(const void* context) {
    auto* description = static_cast<const WaitDescription*>(context);
    // A wait on no objects is what KeDelayExecutionThread issues.
    if (description->count == 0) return "a delay";
    std::string out = description->objects[0]->describe();
    for (ULONG i = 1; i < description->count; ++i) out += " or " + description->objects[i]->describe();
    return out;
}

}  // namespace

NTSTATUS waitForObjects(ULONG count, DispatcherObject* const* objects, WAIT_TYPE waitType,
                        const LARGE_INTEGER* timeout, const char* call, bool idle) {
    // Only a time-out of exactly zero polls; polling is allowed up to DISPATCH_LEVEL, while
    // blocking is allowed only up to APC_LEVEL.
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    verifier::requireAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, call);
    // WaitAll is accepted with at most one object, where it behaves the same as WaitAny.
    if (waitType != WaitAny && count > 1) {
        throw std::logic_error(fmt::format("{}: waiting for all of several objects is not supported", call));
    }
    if (count > MAXIMUM_WAIT_OBJECTS) verifier::fail(fmt::format("{} given {} objects", call, count));

    sim::Participant* me = sim::Scheduler::current();
    sim::Scheduler& scheduler = world().scheduler();
    auto lk = scheduler.lock();
    scheduler.checkAlive(lk);
    for (ULONG i = 0; i < count; ++i) {
        // The first available object in array order wins. For the third object, the status is
        // acquireFor's STATUS_WAIT_0 plus 2.
        if (objects[i]->availableTo(me)) return objects[i]->acquireFor(me) + NTSTATUS(i);
    }
    if (poll) return STATUS_TIMEOUT;

    // The description and record sit on this frame and stay valid for as long as the thread is
    // blocked.
    WaitDescription description{count, objects};
    sim::WaitRecord record;
    record.idle = idle;
    record.describe = &describeWait;
    record.describeContext = &description;
    // With no time-out there is no deadline, and only a signal ends the wait.
    if (timeout != nullptr) record.deadline = deadlineFor(*timeout, scheduler.now(lk));
    // Up to THREAD_WAIT_OBJECTS blocks are kept inline; more than that go in the vector.
    DispatcherObject::WaitBlock inlineBlocks[THREAD_WAIT_OBJECTS];
    std::vector<DispatcherObject::WaitBlock> moreBlocks(count > THREAD_WAIT_OBJECTS ? count : 0);
    DispatcherObject::WaitBlock* blocks = count > THREAD_WAIT_OBJECTS ? moreBlocks.data() : inlineBlocks;
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].record = &record;
        blocks[i].index = int(i);
        objects[i]->addWaiter(blocks[i]);
    }
    // The blocks live on this frame, so they must be unlinked on every exit path; otherwise the
    // objects' lists would point into a dead stack.
    auto removeBlocks = [&] {
        for (ULONG i = 0; i < count; ++i) objects[i]->removeWaiter(blocks[i]);
    };
    try {
        scheduler.block(lk, record);
    } catch (...) {
        removeBlocks();
        throw;
    }
    removeBlocks();
    // record.index is the index the waker passed, so the return value names the object that
    // satisfied the wait.
    if (record.outcome == sim::WaitRecord::Outcome::Satisfied) return STATUS_WAIT_0 + record.index;
    return STATUS_TIMEOUT;
}

}  // namespace km

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    km::DispatcherObject* object = km::toDispatcher(Object, "KeWaitForSingleObject");
    return km::waitForObjects(1, &object, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    // The caller's array is required above THREAD_WAIT_OBJECTS, but it is only checked;
    // waitForObjects uses its own blocks.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        km::verifier::fail(fmt::format("KeWaitForMultipleObjects on {} objects without a wait-block array", Count));
    }
    std::vector<km::DispatcherObject*> objects;
    // Every object is resolved before any waiting starts, so a bad entry is reported before the
    // thread blocks.
    for (ULONG i = 0; i < Count; ++i) objects.push_back(km::toDispatcher(Object[i], "KeWaitForMultipleObjects"));
    return km::waitForObjects(Count, objects.data(), WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    if (Interval == nullptr) km::verifier::fail("KeDelayExecutionThread given no interval");
    // A zero interval returns at once, after only the level check that a blocking delay would
    // make.
    if (Interval->QuadPart == 0) {
        km::verifier::requireAtMost(APC_LEVEL, "KeDelayExecutionThread");
        return STATUS_SUCCESS;
    }
    NTSTATUS status = km::waitForObjects(0, nullptr, WaitAny, Interval, "KeDelayExecutionThread");
    // A delay on no objects can only end by timing out, and that ending is reported as success.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
