// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class DeferredQueue {
public:
    explicit DeferredQueue(sim::Scheduler&);
    ~DeferredQueue();
};

}  // namespace km
