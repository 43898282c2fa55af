// A seeded stress's budget: it grows with the run, so a long run finishes,
// while a cycle that hangs still exhausts it and says which seed and cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "platform/sim/scheduler.h"
#include "platform/sim/testing/sleep_for.h"
#include "platform/sim/testing/stress_budget.h"

using namespace std::chrono_literals;

namespace {

using sim::testing::sleepFor;

}  // namespace

TEST(StressBudget, ALongRunFinishesAndAHangingCycleStillExhaustsItsBudgetNamingTheSeed) {
    sim::SchedulerOptions options;
    options.seed = 3;
    options.horizon = 10s;
    sim::Scheduler s(options);
    {
        sim::Scheduler::Membership me(s, "stress");
        // The stress seed, 42, differs from the machine's seed, 3, so the report check below shows
        // the stress's own seed.
        sim::testing::StressBudget budget(s, 42, 10s);
        // Eight cycles of 8 s: far beyond the machine's own 10 s.
        for (std::uint64_t cycle = 0; cycle < 8; ++cycle) {
            // Each cycle's horizon becomes its start plus 10 s, so an 8 s sleep always fits. Under
            // the fixed 10 s horizon, the second cycle, ending at 16 s, would already exhaust it.
            budget.startCycle(cycle);
            sleepFor(s, 8s);
        }
        EXPECT_EQ(s.now(), sim::Time(64s));
        EXPECT_FALSE(s.failed());
        // A cycle that polls for ever.
        budget.startCycle(8);
        EXPECT_THROW(
            while (true) sleepFor(s, 1s), sim::MachineFailure);
    }
    auto failure = s.takeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, sim::FailureKind::Budget);
    EXPECT_EQ(s.now(), sim::Time(74s));
    EXPECT_NE(failure->report.find("stress seed 42, cycle 8"), std::string::npos) << failure->report;
}

TEST(StressBudget, NeverLowersTheMachinesOwnHorizon) {
    sim::SchedulerOptions options;
    options.horizon = 1h;
    sim::Scheduler s(options);
    sim::Scheduler::Membership me(s, "stress");
    sim::testing::StressBudget budget(s, 1, 1s);
    // Cycle 0 starts at 0 with 1 s per cycle, which would give a horizon of 1 s. The 1 h horizon
    // recorded at construction is larger and stays.
    budget.startCycle(0);
    EXPECT_EQ(s.horizon(), sim::Duration(1h));
}

TEST(StressBudget, BudgetForGrowsWithTheCountAndSaturates) {
    // 5000 cycles of 2 s give 10000 s on top of the 1 h base. With zero cycles only the base
    // remains.
    EXPECT_EQ(sim::testing::budgetFor(5000, 2s, 1h), sim::Duration(1h) + sim::Duration(10000s));
    EXPECT_EQ(sim::testing::budgetFor(0, 2s, 1h), sim::Duration(1h));
    const auto most = sim::Duration(std::numeric_limits<sim::Duration::rep>::max());
    // Here the product test saturates. On the next line the product fits (1 × most), but adding
    // the 1 h base would overflow, so the sum test saturates.
    EXPECT_EQ(sim::testing::budgetFor(std::numeric_limits<std::uint64_t>::max(), 1h, 1h), most);
    EXPECT_EQ(sim::testing::budgetFor(1, most, 1h), most);
}

TEST(StressBudget, NumbersFromTheEnvironmentAreCheckedNotWrapped) {
    const char* name = "FSIM_STRESS_BUDGET_TEST_COUNT";
    struct Case {
        const char* text;  // null: unset
        std::uint64_t expected;
        bool refused;
    };
    // Unset and empty both give the fallback 50. "-1" and "+3" are refused for their sign, "12abc"
    // for trailing text, "abc" for having no digits, and the 23-digit value for ERANGE.
    const Case cases[] = {
        {nullptr, 50, false},     {"", 50, false},    {"5000", 5000, false},
        {"0x10", 16, false},      {"-1", 0, true},    {"12abc", 0, true},
        {"abc", 0, true},         {"+3", 0, true},    {"99999999999999999999999", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        if (c.text == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, c.text, 1);
        }
        if (c.refused) {
            EXPECT_THROW((void)sim::testing::fromEnvironment(name, 50), std::invalid_argument);
        } else {
            EXPECT_EQ(sim::testing::fromEnvironment(name, 50), c.expected);
        }
    }
    // Unset so that the last case's value does not reach other tests in the same process.
    unsetenv(name);
}
