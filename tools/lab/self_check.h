// A short check that the simulated machine works on this host: threads that
// wait and signal across virtual minutes, timers, deferred routines, the work
// queue, the registry, the event log and the sandboxed files, with what it
// measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>

namespace lab {

// Returns true when every check passed; writes a line per check. With a
// state file, the machine's registry is loaded from it first (when it
// exists) and saved to it at the end, so a count of runs survives.
bool runSelfCheck(std::ostream& out, std::uint64_t seed, const std::filesystem::path& stateFile);

}  // namespace lab
