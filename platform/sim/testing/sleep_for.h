// For the scheduler's own tests: the calling participant waits `d` of
// virtual time, described as "a delay" in the machine's wait report.
#pragma once

#include <string>

#include "platform/sim/scheduler.h"

namespace sim::testing {

inline void sleepFor(Scheduler& s, Duration d) {
    auto lk = s.lock();
    WaitRecord record;
    record.deadline = s.now(lk) + d;
    record.describe = [](const void*) { return std::string("a delay"); };
    s.block(lk, record);
}

}  // namespace sim::testing
