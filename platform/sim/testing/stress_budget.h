// Seeded stress runs: the numbers they take from the environment and the
// virtual time they may use. A stress of N cycles needs about N times a
// cycle's time, so a fixed horizon ends a long run (thousands of cycles, by
// hand) with "virtual-time budget exhausted" although nothing hangs. Here the
// horizon moves with the run: each cycle may use `perCycle` from its start,
// never less than the machine's own horizon. A cycle that really hangs (a
// polling loop that never ends) still exhausts its budget, and the failure
// report names the stress's seed and the cycle.
#pragma once

#include <cstdint>

#include "platform/sim/time.h"

namespace sim {
class Scheduler;
}

namespace sim::testing {

// The unsigned number in environment variable `name` (decimal, or 0x... hex),
// or `fallback` when it is unset or empty. Text that is no such number, or
// one out of range, throws std::invalid_argument naming the variable.
std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback);

// The virtual time `cycles` cycles of `perCycle` each may take, on top of
// `base`; saturates instead of overflowing.
Duration budgetFor(std::uint64_t cycles, Duration perCycle, Duration base = Duration{0});

class StressBudget {
public:
    // `seed` is the stress's own seed (what its plans are drawn from), which
    // may differ from the machine's.
    StressBudget(Scheduler& scheduler, std::uint64_t seed, Duration perCycle);
    ~StressBudget();
    StressBudget(const StressBudget&) = delete;
    StressBudget& operator=(const StressBudget&) = delete;

    // Call before each cycle: the machine's horizon becomes this cycle's
    // start plus `perCycle` (never less than it was when the budget began).
    void startCycle(std::uint64_t cycle);

private:
    Scheduler& scheduler_;
    std::uint64_t seed_;
    Duration perCycle_;
    Duration initialHorizon_;
};

}  // namespace sim::testing
