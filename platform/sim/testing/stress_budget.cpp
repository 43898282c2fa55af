/*
 * Reads unsigned counts from the environment and moves a scheduler's virtual-time horizon forward,
 * cycle by cycle, for seeded stress runs. budgetFor computes base plus cycles times perCycle and
 * saturates instead of overflowing. StressBudget remembers the horizon the machine had when it was
 * built. Each startCycle sets the horizon to that cycle's start plus one perCycle, never below the
 * remembered value, and writes the seed and cycle into the report note. The destructor clears the
 * note, so later failures on the machine do not name this stress.
 */
#include "platform/sim/testing/stress_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/sim/lent_work.h"
#include "platform/sim/scheduler.h"

namespace sim::testing {

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) return fallback;
    // strtoull takes a sign and wraps a negative number around; refuse it.
    const char* digits = text;
    while (*digits == ' ' || *digits == '\t') ++digits;
    char* end = nullptr;
    errno = 0;
    // Base 0 makes strtoull accept decimal and a 0x hex prefix. errno is cleared first because
    // strtoull only sets it, to ERANGE, on overflow.
    const unsigned long long value = std::strtoull(digits, &end, 0);
    if (*digits == '-' || *digits == '+' || end == digits || *end != 0 || errno == ERANGE) {
        throw std::invalid_argument(fmt::format("{}=\"{}\" is not an unsigned number", name, text));
    }
    return value;
}

Duration budgetFor(std::uint64_t cycles, Duration perCycle, Duration base) {
    using Rep = Duration::rep;
    const Rep most = std::numeric_limits<Rep>::max();
    if (perCycle.count() <= 0) return base;
    // Dividing instead of multiplying catches the overflow. With a perCycle of 1 h and cycles at
    // the uint64 maximum, this branch saturates.
    if (cycles > std::uint64_t(most / perCycle.count())) return Duration{most};
    const Rep total = Rep(cycles) * perCycle.count();
    // A negative base is counted as 0 here, so it cannot loosen the bound.
    if (total > most - std::max<Rep>(base.count(), 0)) return Duration{most};
    return base + Duration{total};
}

StressBudget::StressBudget(Scheduler& scheduler, std::uint64_t seed, Duration perCycle)
    : scheduler_(scheduler), seed_(seed), perCycle_(perCycle), initialHorizon_(scheduler.horizon()) {}

StressBudget::~StressBudget() { setReportNote(scheduler_, {}); }

void StressBudget::startCycle(std::uint64_t cycle) {
    const Time start = scheduler_.now();
    const Duration horizon = std::max(initialHorizon_, budgetFor(1, perCycle_, start));
    scheduler_.setHorizon(horizon);
    setReportNote(scheduler_, fmt::format("stress seed {}, cycle {} (started at {}, budget until {})", seed_, cycle,
                                         formatTime(start), formatTime(horizon)));
}

}  // namespace sim::testing
