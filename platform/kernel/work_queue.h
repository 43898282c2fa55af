// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class WorkQueue {
public:
    explicit WorkQueue(sim::Scheduler&);
    ~WorkQueue();
};

}  // namespace km
