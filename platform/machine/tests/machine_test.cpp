/*
 * Checks that building a Machine with a fixed seed makes the host thread a participant with that
 * seed and creates the sandbox folder. Destroying the Machine ends that participation and removes
 * the folder.
 */
#include <gtest/gtest.h>

#include "platform/machine/machine.h"

TEST(Machine, HostTakesPartAndTheSandboxComesAndGoes) {
    std::filesystem::path sandbox;
    {
        sim::MachineOptions options;
        options.seed = 42;
        sim::Machine machine(options);
        EXPECT_EQ(machine.seed(), 42u);
        EXPECT_NE(sim::Scheduler::current(), nullptr);
        sandbox = machine.sandbox();
        EXPECT_TRUE(std::filesystem::is_directory(sandbox));
    }
    EXPECT_EQ(sim::Scheduler::current(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sandbox));
}
