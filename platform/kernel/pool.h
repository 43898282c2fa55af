// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class Pool {
public:
    explicit Pool(sim::Scheduler&);
    ~Pool();
};

}  // namespace km
