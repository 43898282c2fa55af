// A short check that the simulated machine works on this host: threads that
// wait and signal across virtual minutes, timers, deferred routines, the work
// queue, the registry, the event log, the sandboxed files and a device on the
// emulated USB bus (its traffic written to a capture file), with what it
// measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>

namespace lab {

// Returns true when every check passed; writes a line per check. With a
// state file, the machine's registry is loaded from it first (when it
// exists) and saved to it at the end, so a count of runs survives. With a
// capture file, the USB traffic of the check is written there (pcap, for
// Wireshark or tshark).
bool runSelfCheck(std::ostream& out, std::uint64_t seed, const std::filesystem::path& stateFile,
                  const std::filesystem::path& captureFile = {});

}  // namespace lab
