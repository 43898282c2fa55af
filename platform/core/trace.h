// The software trace facility: records selected by level and flag bits,
// formatted only when selected, written to a sink. Off unless asked for
// (enable(), or the FSIM_TRACE environment variable "level[:flags]", for
// example "5:0xFFFFFFFF"). Tracing never changes behaviour.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/types.h"

namespace core::trace {

enum Level : UCHAR {
    TRACE_LEVEL_NONE = 0,
    TRACE_LEVEL_CRITICAL = 1,
    TRACE_LEVEL_ERROR = 2,
    TRACE_LEVEL_WARNING = 3,
    TRACE_LEVEL_INFORMATION = 4,
    TRACE_LEVEL_VERBOSE = 5,
};

struct Record {
    Level level;
    ULONG flags;
    std::string_view component;
    std::string_view text;
};
using Sink = std::function<void(const Record&)>;

void enable(Level level, ULONG flags);
void disable();
// Replaces the sink (stderr by default); an empty sink restores stderr.
void setSink(Sink sink);

namespace detail {
extern std::atomic<int> gLevel;
extern std::atomic<ULONG> gFlags;
void write(Level level, ULONG flags, std::string_view component, std::string text);
}  // namespace detail

inline bool enabled(Level level, ULONG flags) {
    return int(level) <= detail::gLevel.load(std::memory_order_relaxed) &&
           (flags & detail::gFlags.load(std::memory_order_relaxed)) != 0;
}

}  // namespace core::trace

// FSIM_TRACE(level, flags, "component", "format {}", args...)
#define FSIM_TRACE(level, flags, component, ...)                                              \
    do {                                                                                      \
        if (::core::trace::enabled((level), (flags)))                                         \
            ::core::trace::detail::write((level), (flags), (component), fmt::format(__VA_ARGS__)); \
    } while (0)
