// Small helpers for kernel tests: platform time-outs from durations, and a
// machine with a fixed seed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/types.h"
#include "platform/machine/machine.h"

namespace kt {

// A relative platform time-out (negative, in 100 ns units).
inline LARGE_INTEGER relative(std::chrono::nanoseconds duration) {
    LARGE_INTEGER value;
    value.QuadPart = -duration.count() / 100;
    return value;
}

inline sim::MachineOptions seeded(std::uint64_t seed = 1) {
    sim::MachineOptions options;
    options.seed = seed;
    return options;
}

// Runs `body`, which must fail the machine; returns the failure's report.
template <typename Body>
std::string failureOf(sim::Machine& machine, Body body) {
    try {
        body();
    } catch (const sim::MachineFailure&) {
    }
    auto failure = machine.takeFailure();
    return failure ? failure->report : std::string("(the machine did not fail)");
}

// Runs `body`, which must fail the machine through the verifier; returns the
// report (taken, so the machine does not report it again).
template <typename Body>
std::string verifierFailure(sim::Machine& machine, Body body) {
    try {
        body();
    } catch (const sim::MachineFailure& failure) {
        EXPECT_EQ(failure.kind(), sim::FailureKind::Verifier);
    }
    auto failure = machine.takeFailure();
    if (!failure) {
        ADD_FAILURE() << "no verifier failure";
        return {};
    }
    return failure->report;
}

}  // namespace kt
