// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class CallbackDirectory {
public:
    explicit CallbackDirectory(sim::Scheduler&);
    ~CallbackDirectory();
};

}  // namespace km
