// The fault sweep: each path (a sector write and read, a module store tag
// write, a firmware update of each family and of a display module) runs
// once clean on a fresh machine to count its allocation sites (pool
// allocations per tag, framework objects and requests among them, IRP
// allocations) and the device requests it makes; then once per site, on a
// fresh machine each time, with that one allocation or device request
// failed. Every failure must be reported to the caller (or recovered, the
// work then really done) and released: the machine's shutdown checks find
// nothing left, no verifier finding, no hang.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace campaign {

struct SweepOptions {
    std::uint64_t seed = 1;
    // Fail every n-th site only (the short form); 1 for every site.
    std::uint64_t stride = 1;
    // The paths to sweep; empty for all.
    std::vector<std::string> paths;
};

// Prints every site with its outcome and a summary; 0 when nothing was
// found, 1 otherwise, 2 for a path it does not know.
int runFaultSweep(const SweepOptions& options, std::ostream& out);

}  // namespace campaign
