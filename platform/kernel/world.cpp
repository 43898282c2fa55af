/*
 * Builds the kernel services of one machine and links them to its scheduler through the
 * scheduler's services pointer, which worldOrNull follows from the calling participant. start
 * launches the deferred-routine and work-queue threads once. shutdown settles the machine and
 * stops those threads, then records leftover threads, or else unfreed IRPs, as quiet verifier
 * failures. The destructor runs teardown hooks newest first, while every service is still alive.
 */
#include "platform/kernel/world.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/kernel/callback_object.h"
#include "platform/kernel/dpc.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/stack_expansion.h"
#include "platform/kernel/time.h"
#include "platform/kernel/work_queue.h"

namespace km {

World::World(sim::Scheduler& scheduler, WorldOptions options)
    : scheduler_(scheduler),
      pool_(std::make_unique<Pool>(scheduler)),
      handles_(std::make_unique<HandleTable>()),
      registry_(std::make_unique<Registry>()),
      eventLog_(std::make_unique<EventLog>()),
      files_(std::make_unique<FileSystem>(options.sandbox)),
      callbacks_(std::make_unique<CallbackDirectory>(scheduler)),
      deferred_(std::make_unique<DeferredQueue>(scheduler)),
      workQueue_(std::make_unique<WorkQueue>(scheduler)),
      time_(std::make_unique<TimeServices>(scheduler)),
      io_(std::make_unique<IoManager>(*this)),
      stackExpansion_(std::make_unique<StackExpansion>()) {
    // Publishing the world here is what lets world() find it from any participant of this
    // scheduler; the destructor clears it only after the hooks have run.
    scheduler_.services = this;
}

World::~World() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(hooksMutex_);
        // The hooks are swapped out under the lock and then run without holding hooksMutex_.
        hooks.swap(teardownHooks_);
    }
    // Reverse order, so the hook registered last runs first.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    scheduler_.services = nullptr;
}

void World::atTeardown(std::function<void()> hook) {
    std::lock_guard lk(hooksMutex_);
    teardownHooks_.push_back(std::move(hook));
}

void World::start() {
    // started_ makes start and shutdown run once each; a repeated call returns at once.
    if (started_) return;
    started_ = true;
    deferred_->start();
    workQueue_->start();
}

void World::shutdown() {
    if (!started_) return;
    started_ = false;
    // Let threads that are finishing finish: one that has done its work but
    // not yet ended is not "still running".
    try {
        scheduler_.settle();
    } catch (const sim::MachineFailure&) {
    }
    // The work queue may still queue deferred routines; stop it first. On a
    // failed machine the service threads end by themselves and a stop()
    // throws at once: carry on with the check regardless.
    try {
        workQueue_->stop();
    } catch (const sim::MachineFailure&) {
    }
    try {
        deferred_->stop();
    } catch (const sim::MachineFailure&) {
    }
    auto lk = scheduler_.lock();
    sim::Participant* me = sim::Scheduler::current();
    std::vector<std::string> others;
    for (const std::string& name : scheduler_.participantNames(lk)) {
        // The calling participant is left out. Example: participants 'host' and 'worker', called
        // by 'host', gives others = {'worker'}. With no current participant, every name counts.
        if (me == nullptr || name != me->name()) others.push_back(name);
    }
    if (!others.empty()) {
        std::string names;
        // Joins the names as "'a', 'b'": no separator is added before the first name.
        for (const auto& name : others) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name);
        scheduler_.failQuietly(lk, sim::FailureKind::Verifier,
                               fmt::format("thread(s) still running when the machine shut down: {}", names));
        // Stray threads are the only finding reported; the IRP check is skipped.
        return;
    }
    // The lock is released while the IoManager is asked about IRPs and taken again only to record
    // the finding.
    lk.unlock();
    // IRPs are checked only on a machine that has not already failed, so a failure is not followed
    // by a second finding about what it left behind.
    if (std::size_t irps = io_->liveIrps(); irps > 0 && !scheduler_.failed()) {
        std::string list;
        for (const auto& irp : io_->describeLiveIrps()) list += "; " + irp;
        lk.lock();
        scheduler_.failQuietly(lk, sim::FailureKind::Verifier,
                               fmt::format("{} IRP(s) never freed when the machine shut down{}", irps, list));
    }
}

World* worldOrNull() {
    sim::Participant* me = sim::Scheduler::current();
    // services is the pointer the World constructor stored in this participant's scheduler.
    return me ? static_cast<World*>(me->scheduler().services) : nullptr;
}

World& world() {
    World* w = worldOrNull();
    if (w == nullptr) throw std::logic_error("a kernel call from a thread outside any machine");
    return *w;
}

}  // namespace km
