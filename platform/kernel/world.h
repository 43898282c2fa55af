// The kernel side of one simulated machine: every service a driver reaches
// through a platform call (pool, registry, event log, files, handles,
// callback objects, deferred routines, the work queue, time). Platform calls
// find the world of the calling thread through world(); a thread outside any
// machine gets std::logic_error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/os_version.h"
#include "platform/sim/scheduler.h"

namespace km {

class CallbackDirectory;
class DeferredQueue;
class EventLog;
class FileSystem;
class HandleTable;
class IoManager;
class Pool;
class Registry;
class StackExpansion;
class TimeServices;
class WorkQueue;

struct WorldOptions {
    // Where "\??\C:\..." lives on the host; created when missing.
    std::filesystem::path sandbox;
};

class World {
public:
    World(sim::Scheduler& scheduler, WorldOptions options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Starts the deferred-routine and work-queue threads; the caller must
    // take part in the machine.
    void start();
    // Stops them after the work they hold, then checks that no other thread
    // of the machine is still running (a verifier finding naming each one).
    void shutdown();

    // Runs `hook` when the world is destroyed, before its services go, newest
    // first: layers above the kernel free what a failed machine left behind.
    void atTeardown(std::function<void()> hook);

    sim::Scheduler& scheduler() { return scheduler_; }
    Pool& pool() { return *pool_; }
    Registry& registry() { return *registry_; }
    EventLog& eventLog() { return *eventLog_; }
    FileSystem& files() { return *files_; }
    HandleTable& handles() { return *handles_; }
    CallbackDirectory& callbacks() { return *callbacks_; }
    DeferredQueue& deferred() { return *deferred_; }
    WorkQueue& workQueue() { return *workQueue_; }
    TimeServices& time() { return *time_; }
    IoManager& io() { return *io_; }
    StackExpansion& stackExpansion() { return *stackExpansion_; }

    // What RtlGetVersion reports.
    OsVersion osVersion() const {
        std::lock_guard lk(versionMutex_);
        return osVersion_;
    }
    void setOsVersion(OsVersion version) {
        std::lock_guard lk(versionMutex_);
        osVersion_ = version;
    }

private:
    sim::Scheduler& scheduler_;
    // The pool outlives every other service, whose objects may free pool
    // memory as they go.
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<HandleTable> handles_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<EventLog> eventLog_;
    std::unique_ptr<FileSystem> files_;
    std::unique_ptr<CallbackDirectory> callbacks_;
    std::unique_ptr<DeferredQueue> deferred_;
    std::unique_ptr<WorkQueue> workQueue_;
    std::unique_ptr<TimeServices> time_;
    std::unique_ptr<IoManager> io_;
    std::unique_ptr<StackExpansion> stackExpansion_;
    bool started_ = false;
    mutable std::mutex versionMutex_;
    OsVersion osVersion_ = kDefaultOsVersion;
    std::mutex hooksMutex_;
    std::vector<std::function<void()>> teardownHooks_;
};

// The world of the calling thread's machine.
World& world();
// Null outside a machine.
World* worldOrNull();

}  // namespace km
