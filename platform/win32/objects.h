// The kernel objects behind user-mode handles: events, mutexes (owned by a
// thread, abandoned when it ends holding them), threads (signalled at their
// end, with their queue of asynchronous procedure calls) and file mappings.
// Waitable ones are the kernel's dispatcher objects, so user threads wait on
// them through the machine's scheduler like any kernel wait.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/event.h"
#include "platform/win32/types.h"

namespace win32 {

class System;

// A name in the object namespace; the namespace keeps the object while any
// process holds a handle to it (or a view of it).
struct NamedEntry {
    System* system = nullptr;
    std::string key;  // empty: unnamed
    int openers = 0;  // under the namespace's mutex
};

class EventObject : public km::Event, public NamedEntry {};

class MutexObject : public km::DispatcherObject, public NamedEntry {
public:
    MutexObject();
    ~MutexObject() override;
    const char* typeName() const override { return "mutant"; }
    std::string describe() const override;
    bool availableTo(const sim::Participant* who) const override {
        return who != nullptr && (owner_ == nullptr || owner_ == who);
    }
    NTSTATUS acquireFor(sim::Participant* who) override;

    // The calling thread takes it at creation (CreateMutex with initial owner).
    void takeAtCreation();
    // False (ERROR_NOT_OWNER) when the calling thread does not own it.
    bool release();
    // Whether the calling thread's last acquisition found it abandoned;
    // reading clears it. Under the scheduler's mutex.
    bool takeAbandoned(const sim::Participant* me);
    // A thread ended: every mutex it still owns is abandoned and handed on.
    static void abandonAllOwnedBy(sim::Scheduler::Lock& lock, const sim::Participant* ended);

private:
    void abandonIfOwnedBy(sim::Scheduler::Lock& lock, const sim::Participant* ended);
    sim::Participant* owner_ = nullptr;
    LONG depth_ = 0;
    bool abandoned_ = false;
    const sim::Participant* abandonedTo_ = nullptr;
};

class Process;

class ThreadObject : public km::DispatcherObject {
public:
    ThreadObject(std::string name, Process* process);
    const char* typeName() const override { return "thread"; }
    std::string describe() const override { return "thread '" + name_ + "' to end"; }
    NTSTATUS acquireFor(sim::Participant*) override { return STATUS_WAIT_0; }

    const std::string& name() const { return name_; }
    Process* process() const { return process_; }
    DWORD exitCode() const { return exitCode_; }
    void setExitCode(DWORD code) { exitCode_ = code; }
    bool ended() const { return ended_; }
    // A thread at idle priority is a background poller: its waits do not
    // hold up the machine's settle() (they are the scheduler's idle waits).
    std::atomic<bool> idlePriority{false};
    // The machine's participant running the thread (set as it starts).
    sim::Participant* participant = nullptr;
    // Under the scheduler's mutex, as the thread leaves the machine.
    void finish(sim::Scheduler::Lock& lock);

    // Asynchronous procedure calls: run by the thread itself in its next
    // alertable wait. The signal is what an alertable wait adds to its objects.
    void queueApc(std::function<void()> call);
    // Runs the queued calls; returns how many ran.
    int runApcs();
    km::Event& apcSignal() { return apcSignal_; }

private:
    std::string name_;
    Process* process_;
    DWORD exitCode_ = 0;
    bool ended_ = false;
    std::mutex apcMutex_;
    std::deque<std::function<void()>> apcs_;
    km::Event apcSignal_;
};

// A section backed by the paging file: zero-filled at creation, alive while
// a handle or a view holds it.
class MappingObject : public km::Object, public NamedEntry {
public:
    explicit MappingObject(std::size_t size);
    const char* typeName() const override { return "section"; }
    std::size_t size() const { return size_; }
    BYTE* bytes() { return reinterpret_cast<BYTE*>(storage_.get()); }

private:
    std::size_t size_;
    std::unique_ptr<std::uint64_t[]> storage_;
};

}  // namespace win32
