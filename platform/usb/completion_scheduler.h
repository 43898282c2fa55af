// How the emulated bus turns device answers into IRP completions. Each
// answer is a task that completes a driver's request; it runs at
// DISPATCH_LEVEL, as a host controller's deferred routine does, once the
// device's delay has passed in virtual time. The mode says where and in
// which order:
//  - InOrder (default): one completion thread, tasks in the order they
//    become due (answers due at the same instant in the order given);
//  - Inline: a task with no delay runs inside the call that produced it
//    (HostPort::complete, so inside IoCallDriver when the device answers
//    from submit), raised to DISPATCH_LEVEL; delayed ones go to the thread;
//  - Racing: two completion threads take tasks from the one queue, so
//    completions of one pipe may overtake each other (stress and tsan runs).
// Scripted pipes add to InOrder and Racing: the completions of a scripted
// pipe are held as they become due and released a lap of N at a time, in a
// given order of their arrival numbers within the lap ({0, 1, 3, 2}) or in a
// permutation drawn per lap from the machine's random source, so a test can
// play a reordering exactly and a seed replays a random one. Other pipes
// complete as the mode says.
//
// Bus work that must not run inside a device's call (a disconnect, a port
// cycle) is posted to the completion thread in every mode.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/scheduler.h"

namespace usb {

enum class CompletionMode { InOrder, Inline, Racing };

// One pipe of one device: the device's bus address and the endpoint address
// (bit 7 for IN; the default control pipe is 0x00 or 0x80 by direction), and
// the bus (controller) the address belongs to: each controller numbers its
// devices from 1.
struct PipeKey {
    USHORT device = 0;
    UCHAR endpoint = 0;
    USHORT bus = 0;
    auto operator<=>(const PipeKey&) const = default;
};

class CompletionScheduler {
public:
    explicit CompletionScheduler(sim::Scheduler& scheduler);
    ~CompletionScheduler();
    CompletionScheduler(const CompletionScheduler&) = delete;
    CompletionScheduler& operator=(const CompletionScheduler&) = delete;

    void setMode(CompletionMode mode);
    CompletionMode mode() const;

    // Holds `pipe`'s completions and releases each lap of order.size() in
    // that order (a permutation of 0..N-1; std::invalid_argument otherwise).
    void script(PipeKey pipe, std::vector<std::size_t> order);
    // Laps of `lapSize`, each released in a permutation drawn from the
    // machine's random source.
    void scriptRandom(PipeKey pipe, std::size_t lapSize);
    // Ends the script; what it holds is released in arrival order.
    void unscript(PipeKey pipe);
    // Completions of `pipe` held now (a lap not yet full).
    std::size_t held(PipeKey pipe) const;

    // Runs `task` at DISPATCH_LEVEL `delay` from now, as the mode says.
    // From any thread of the machine not holding the scheduler's mutex.
    void schedule(PipeKey pipe, sim::Duration delay, std::function<void()> task);
    // Runs `task` on the completion thread (at DISPATCH_LEVEL), whatever
    // the mode.
    void post(std::function<void()> task);

    // Releases what scripts hold, lets the threads run what is queued, and
    // waits for them to end; the caller takes part in the machine. Later
    // tasks run inline.
    void stop();

private:
    struct Script {
        std::vector<std::size_t> order;  // empty: random laps
        std::size_t lapSize = 0;
        std::vector<std::function<void()>> held;
    };
    struct Worker {
        sim::WaitRecord* idleWait = nullptr;
        bool ended = false;
    };

    void ensureWorkers(std::size_t count);
    void workerLoop(Worker& worker);
    // Under the scheduler's mutex.
    void enqueue(sim::Scheduler::Lock& lock, std::function<void()> task);
    void arrive(sim::Scheduler::Lock& lock, PipeKey pipe, std::function<void()> task);
    void releaseLap(sim::Scheduler::Lock& lock, Script& script);
    static void runAtDispatch(const std::function<void()>& task);

    sim::Scheduler& scheduler_;
    mutable std::mutex configMutex_;  // mode_, workers_ (growth) and stopped_
    CompletionMode mode_ = CompletionMode::InOrder;
    bool stopped_ = false;
    // Under the scheduler's mutex.
    std::deque<std::function<void()>> tasks_;
    std::deque<Worker> workers_;
    std::map<PipeKey, Script> scripts_;
    bool stopping_ = false;
    sim::WaitRecord* stopWait_ = nullptr;
};

}  // namespace usb
