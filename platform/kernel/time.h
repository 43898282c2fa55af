// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class TimeServices {
public:
    explicit TimeServices(sim::Scheduler&);
    ~TimeServices();
};

}  // namespace km
