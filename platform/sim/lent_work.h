// Lent work: an idle daemon whose routines never block (the deferred
// routines, the USB completions) lets the thread that wakes it run them.
//
// A wake handed to another OS thread costs a real thread switch, which
// would make paced traffic run at about real time. So when a thread that is
// about to sleep (the one advancing the clock, firing the alarm of a device's
// answer) or one already running lent work wakes a daemon that offered its
// idle wait, the daemon is counted runnable while its own OS thread sleeps
// on, and the waking thread runs the daemon's queue as that participant
// (Scheduler::current() is the daemon) before it sleeps; the daemon then
// stays in the same idle wait. Virtual time is the same either way: it
// stands still while the daemon counts as runnable. The daemon's own thread
// takes over when the runner asks for it (work only it may do, its end) or
// the machine fails. A lent routine may not wait: that fails the machine.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sim/scheduler.h"

namespace sim {

// Drains the daemon's queue, as the daemon, on another thread. Called with
// the scheduler's mutex held; may release it around each routine and
// returns holding it. True asks for the daemon's own thread to wake (the
// wait counts as satisfied); false leaves it idle in the same wait.
using LentRunner = bool (*)(void* context, WaitRecord& record, Scheduler::Lock& lock);

// Under the mutex, before the daemon blocks in `record` (an idle wait): its
// work may be lent. Withdrawn under the mutex once the wait has returned.
void offerLentWork(Scheduler& scheduler, const Scheduler::Lock& lock, WaitRecord& record, LentRunner run,
                   void* context);
void withdrawLentWork(Scheduler& scheduler, const Scheduler::Lock& lock, WaitRecord& record);

// On by default on the virtual clock; off, every wake is a real one (the
// benchmarks compare).
void setLendIdleDaemons(Scheduler& scheduler, bool lend);

// Wakes that handed work to another OS thread (each a real thread switch),
// and daemons' queues run by the thread that woke them.
std::uint64_t handOvers(Scheduler& scheduler);
std::uint64_t lentRuns(Scheduler& scheduler);

// A line the failure report adds after the virtual time and the seed (a
// stress run's own seed and cycle); empty for none.
void setReportNote(Scheduler& scheduler, std::string note);

}  // namespace sim
