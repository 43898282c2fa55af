#include "platform/kernel/world.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/kernel/callback_object.h"
#include "platform/kernel/dpc.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/time.h"
#include "platform/kernel/work_queue.h"

namespace km {

World::World(sim::Scheduler& scheduler, WorldOptions options)
    : scheduler_(scheduler),
      handles_(std::make_unique<HandleTable>()),
      pool_(std::make_unique<Pool>(scheduler)),
      registry_(std::make_unique<Registry>()),
      eventLog_(std::make_unique<EventLog>()),
      files_(std::make_unique<FileSystem>(options.sandbox)),
      callbacks_(std::make_unique<CallbackDirectory>(scheduler)),
      deferred_(std::make_unique<DeferredQueue>(scheduler)),
      workQueue_(std::make_unique<WorkQueue>(scheduler)),
      time_(std::make_unique<TimeServices>(scheduler)) {
    scheduler_.services = this;
}

World::~World() { scheduler_.services = nullptr; }

void World::start() { started_ = true; }

void World::shutdown() { started_ = false; }

World* worldOrNull() {
    sim::Participant* me = sim::Scheduler::current();
    return me ? static_cast<World*>(me->scheduler().services) : nullptr;
}

World& world() {
    World* w = worldOrNull();
    if (w == nullptr) throw std::logic_error("a kernel call from a thread outside any machine");
    return *w;
}

}  // namespace km
