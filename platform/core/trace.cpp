/*
 * Holds the trace state behind trace.h. The level and flags start from the FSIM_TRACE environment
 * variable and are changed by enable() and disable(). A selected record goes through write() to
 * the sink set by setSink(), or to stderr when no sink is set. The sink is read and replaced under
 * one mutex.
 */
#include "platform/core/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace core::trace {
namespace detail {

namespace {

int levelFromEnvironment() {
    const char* value = std::getenv("FSIM_TRACE");
    // Without the variable, tracing starts off.
    if (value == nullptr) return TRACE_LEVEL_NONE;
    // atoi stops at the colon, so "5:0xFF" gives level 5. Text that is not a number gives 0, which
    // means off.
    return std::atoi(value);
}

ULONG flagsFromEnvironment() {
    const char* value = std::getenv("FSIM_TRACE");
    if (value == nullptr) return 0;
    const char* colon = std::strchr(value, ':');
    // Base 0 accepts a 0x prefix. A level with no ":flags" part selects every flag bit.
    return colon ? ULONG(std::strtoul(colon + 1, nullptr, 0)) : 0xFFFFFFFFu;
}

std::mutex& sinkMutex() {
    // Function-local statics are built on first use, so a trace from another file's static
    // initialisation still finds a valid mutex and sink.
    static std::mutex mutex;
    return mutex;
}

Sink& sink() {
    static Sink instance;
    return instance;
}

}  // namespace

// These are set once from the environment during static initialisation and read without a lock by
// enabled().
std::atomic<int> gLevel{levelFromEnvironment()};
std::atomic<ULONG> gFlags{flagsFromEnvironment()};

void write(Level level, ULONG flags, std::string_view component, std::string text) {
    // The sink is called while the mutex is held, so setSink() cannot replace it mid-call, and
    // output from different threads does not interleave.
    std::lock_guard lock(sinkMutex());
    // The record only views `text` and `component`, so it is valid only for the duration of the
    // sink call.
    Record record{level, flags, component, text};
    if (sink()) {
        sink()(record);
    } else {
        std::fprintf(stderr, "[%d %.*s] %s\n", int(level), int(component.size()), component.data(), text.c_str());
    }
}

}  // namespace detail

void enable(Level level, ULONG flags) {
    detail::gLevel.store(level);
    detail::gFlags.store(flags);
}

// Flags 0 alone would also stop every record, because enabled() requires a common bit.
void disable() { enable(TRACE_LEVEL_NONE, 0); }

void setSink(Sink newSink) {
    std::lock_guard lock(detail::sinkMutex());
    detail::sink() = std::move(newSink);
}

}  // namespace core::trace
