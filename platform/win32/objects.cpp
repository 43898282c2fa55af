/*
 * Implements the mutex and thread dispatcher objects and the mapping's storage. Each mutex sits in
 * a process-wide set for its whole lifetime, so a thread's end can walk every live mutex and
 * abandon the ones it still owns. Ownership is recursive through a depth count. An abandoned mutex
 * is flagged for its next acquirer, who reads the flag once through takeAbandoned. Threads become
 * signalled when finished and run their own queued APCs, and an auto-reset event tells alertable
 * waits that calls are waiting.
 */
#include "platform/win32/objects.h"

#include <fmt/format.h>

#include <set>

namespace win32 {
namespace {

// Every live mutex, so that a thread's end can abandon those it holds.
std::mutex& liveMutexesLock() {
    // Function-local statics are built on first use, so the set and its lock exist before the
    // first mutex registers, whatever the static initialisation order.
    static std::mutex lock;
    return lock;
}
std::set<MutexObject*>& liveMutexes() {
    static std::set<MutexObject*> set;
    return set;
}

}  // namespace

MutexObject::MutexObject() {
    bindToMachine();
    // A new mutex starts free and signalled; only takeAtCreation makes the creator its owner.
    signalState_ = 1;
    std::lock_guard lk(liveMutexesLock());
    liveMutexes().insert(this);
}

MutexObject::~MutexObject() {
    std::lock_guard lk(liveMutexesLock());
    liveMutexes().erase(this);
}

std::string MutexObject::describe() const {
    std::string owner = owner_ ? fmt::format(" owned by '{}'", owner_->name()) : std::string(" (free)");
    return fmt::format("mutex '{}'{}", key.empty() ? "unnamed" : key, owner);
}

NTSTATUS MutexObject::acquireFor(sim::Participant* who) {
    // Recursive acquisition only raises the depth, and release must be called once per
    // acquisition: after two acquisitions the depth is 2, and the first release leaves the mutex
    // still owned at depth 1.
    if (owner_ == who) {
        ++depth_;
        return STATUS_WAIT_0;
    }
    owner_ = who;
    depth_ = 1;
    signalState_ = 0;
    // The abandonment passes to the first acquirer after the owner ended, recorded in abandonedTo_
    // so that only that thread's takeAbandoned reports it.
    if (abandoned_) {
        abandoned_ = false;
        abandonedTo_ = who;
    }
    return STATUS_WAIT_0;
}

void MutexObject::takeAtCreation() {
    auto lk = scheduler().lock();
    acquireFor(sim::Scheduler::current());
}

bool MutexObject::release() {
    sim::Participant* me = sim::Scheduler::current();
    auto lk = scheduler().lock();
    // A caller that is not the owner, or one outside any participant, fails without changing
    // anything.
    if (owner_ != me || me == nullptr) return false;
    if (--depth_ > 0) return true;
    owner_ = nullptr;
    signalState_ = 1;
    // With no owner and signalled again, waiters are re-examined under the same scheduler lock.
    satisfyWaiters(lk);
    return true;
}

bool MutexObject::takeAbandoned(const sim::Participant* me) {
    if (abandonedTo_ != me) return false;
    abandonedTo_ = nullptr;
    return true;
}

void MutexObject::abandonIfOwnedBy(sim::Scheduler::Lock& lock, const sim::Participant* ended) {
    // The ended owner's whole depth is dropped at once, and the mutex becomes signalled with
    // abandoned_ set.
    if (ended == nullptr || owner_ != ended) return;
    owner_ = nullptr;
    depth_ = 0;
    abandoned_ = true;
    signalState_ = 1;
    satisfyWaiters(lock);
}

void MutexObject::abandonAllOwnedBy(sim::Scheduler::Lock& lock, const sim::Participant* ended) {
    // The set lock is taken while the caller already holds the scheduler lock.
    std::lock_guard lk(liveMutexesLock());
    for (MutexObject* mutex : liveMutexes()) mutex->abandonIfOwnedBy(lock, ended);
}

ThreadObject::ThreadObject(std::string name, Process* process) : name_(std::move(name)), process_(process) {
    bindToMachine();
    apcSignal_.initialise(SynchronizationEvent, false);
    apcSignal_.setDebugName("asynchronous procedure calls");
}

void ThreadObject::finish(sim::Scheduler::Lock& lock) {
    ended_ = true;
    signalState_ = 1;
    satisfyWaiters(lock);
}

void ThreadObject::queueApc(std::function<void()> call) {
    {
        std::lock_guard lk(apcMutex_);
        apcs_.push_back(std::move(call));
    }
    apcSignal_.set();
}

int ThreadObject::runApcs() {
    // A call queued from here on sets the signal again for the next wait.
    apcSignal_.reset();
    int ran = 0;
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lk(apcMutex_);
            // The queue lock is released before each call runs, so a call may queue further APCs,
            // and those run in this same loop.
            if (apcs_.empty()) return ran;
            call = std::move(apcs_.front());
            apcs_.pop_front();
        }
        call();
        ++ran;
    }
}

MappingObject::MappingObject(std::size_t size)
    : size_(size), storage_(std::make_unique<std::uint64_t[]>((size + 7) / 8)) {}

}  // namespace win32
