// The built-in verifier: a rule of the platform broken by a driver fails the
// machine at once with a message naming the offender (the thread, the object,
// the call).
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel/irql.h"

namespace km::verifier {

// Fails the machine (FailureKind::Verifier) and throws sim::MachineFailure.
[[noreturn]] void fail(const std::string& message);

// The caller must run at PASSIVE_LEVEL (pageable code: registry, files,
// waits with a time-out, thread creation). `call` names the routine.
void requirePassive(std::string_view call);
// The caller must run at or below `maximum`.
void requireAtMost(KIRQL maximum, std::string_view call);

// The name of the calling thread for messages: "'worker'".
std::string currentThreadName();

}  // namespace km::verifier
