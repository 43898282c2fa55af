// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class EventLog {
public:
    EventLog();
    ~EventLog();
};

}  // namespace km
