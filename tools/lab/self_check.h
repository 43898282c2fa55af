// A short check that the simulated machine works on this host: threads that
// wait and signal across virtual minutes, timers, deferred routines and the
// work queue, with what it measured.
#pragma once

#include <cstdint>
#include <ostream>

namespace lab {

// Returns true when every check passed; writes a line per check.
bool runSelfCheck(std::ostream& out, std::uint64_t seed);

}  // namespace lab
