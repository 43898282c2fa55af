#include "fuzz/fuzz_machine.h"

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"

namespace fuzz {

sim::Machine& machine() {
    // A fixed seed: an input found once runs the same way again.
    static sim::Machine* const m = [] {
        sim::MachineOptions options;
        options.seed = 1;
        return new sim::Machine(options);
    }();
    return *m;
}

void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

Balance::Balance(sim::Machine& m)
    : machine_(m), poolBlocks_(m.kernel().pool().totals().liveCount), irps_(m.kernel().io().liveIrps()) {}

void Balance::check(const char* where) const {
    if (machine_.scheduler().failed()) finding(where);
    if (machine_.kernel().pool().totals().liveCount != poolBlocks_) finding(where);
    if (machine_.kernel().io().liveIrps() != irps_) finding(where);
}

}  // namespace fuzz
