// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class Registry {
public:
    Registry();
    ~Registry();
};

}  // namespace km
