// How the machine fails. A deadlock, an exhausted virtual-time budget, a
// verifier finding, a watchdog expiry or an exception escaping a participant
// puts the machine into the failed state: the first failure's report is kept,
// every blocked participant is released, and every blocking call from then on
// throws MachineFailure carrying that report.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

enum class FailureKind {
    Deadlock,     // every participant blocked and nothing due
    Budget,       // virtual time would pass the machine's horizon
    Verifier,     // a rule of the platform broken (blocking at dispatch level, ...)
    Watchdog,     // no progress for too long in real time
    Unhandled,    // an exception escaped a participant thread
};

const char* toString(FailureKind kind);

struct Failure {
    FailureKind kind;
    std::string report;  // the message, the virtual time, the seed and every participant's state
};

class MachineFailure : public std::runtime_error {
public:
    explicit MachineFailure(const Failure& failure) : std::runtime_error(failure.report), kind_(failure.kind) {}
    FailureKind kind() const { return kind_; }

private:
    FailureKind kind_;
};

// Called when a machine shuts down with a failure nobody took (see
// Scheduler::takeFailure): the test harness turns it into a test failure; the
// default prints the report to stderr.
using UnseenFailureHandler = void (*)(const Failure& failure);
void setUnseenFailureHandler(UnseenFailureHandler handler);
void reportUnseenFailure(const Failure& failure);

}  // namespace sim
