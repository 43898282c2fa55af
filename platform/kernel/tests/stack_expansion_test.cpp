// The expanded-stack call-out: the routine runs when the stack is granted,
// and an injected refusal is returned without running it.
#include <gtest/gtest.h>

#include "platform/kernel/stack_expansion.h"
#include "platform/kernel/tests/kernel_test_util.h"

namespace {

// Counts runs through the int the test passes as the callout parameter.
void countCall(PVOID parameter) { ++*static_cast<int*>(parameter); }

}  // namespace

TEST(StackExpansion, RunsTheCalloutOrReturnsTheInjectedFailure) {
    sim::Machine machine(kt::seeded());
    int calls = 0;
    EXPECT_EQ(KeExpandKernelStackAndCalloutEx(&countCall, &calls, 71680, TRUE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(calls, 1);

    // The next two calls use these two statuses in order, one each.
    machine.kernel().stackExpansion().failNext({STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(KeExpandKernelStackAndCalloutEx(&countCall, &calls, 71680, TRUE, nullptr), STATUS_NO_MEMORY);
    EXPECT_EQ(KeExpandKernelStackAndCalloutEx(&countCall, &calls, 0xC000, TRUE, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // Neither refused call ran the routine.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(KeExpandKernelStackAndCalloutEx(&countCall, &calls, 0xC000, TRUE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(calls, 2);
    // Every request is recorded with its size, including the two that were refused.
    EXPECT_EQ(machine.kernel().stackExpansion().requestedSizes(),
              (std::vector<std::size_t>{71680, 71680, 0xC000, 0xC000}));

    // A size above MAXIMUM_EXPANSION_SIZE is rejected with STATUS_INVALID_PARAMETER_2, and the
    // routine does not run.
    EXPECT_EQ(KeExpandKernelStackAndCalloutEx(&countCall, &calls, MAXIMUM_EXPANSION_SIZE + 1, TRUE, nullptr),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(calls, 2);
}
