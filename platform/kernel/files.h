// (placeholder: filled in by its own change)
#pragma once

#include <filesystem>

#include "platform/sim/scheduler.h"

namespace km {

class FileSystem {
public:
    explicit FileSystem(std::filesystem::path sandbox);
    ~FileSystem();
};

}  // namespace km
