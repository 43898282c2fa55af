// A lab machine of its own for a benchmark: a fresh state folder under the
// temporary directory (named after the benchmark and the process), removed
// when the benchmark is done with it.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/sim/time.h"
#include "tools/lab/lab_session.h"

namespace bench {

class LabBenchFolder {
public:
    explicit LabBenchFolder(const std::string& name) {
        options_.stateFolder =
            std::filesystem::temp_directory_path() / fmt::format("fsim-bench-{}-{}", name, ::getpid());
        options_.seed = 1;
        std::filesystem::remove_all(options_.stateFolder);
    }
    ~LabBenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(options_.stateFolder, ignored);
    }
    LabBenchFolder(const LabBenchFolder&) = delete;
    LabBenchFolder& operator=(const LabBenchFolder&) = delete;

    const lab::LabOptions& options() const { return options_; }

private:
    lab::LabOptions options_;
};

inline double milliseconds(sim::Duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace bench
