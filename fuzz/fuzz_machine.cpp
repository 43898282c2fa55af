#include "fuzz/fuzz_machine.h"

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"

// The machines the targets keep are never destroyed (see lab_machine.h), so
// their threads are still alive at exit with their thread-local
// destructors registered: those registrations are not leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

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

// Both counts are taken with the machine settled: work another thread still
// has in hand (a deferred free, an I/O completion) is not left behind.
Balance::Balance(sim::Machine& m)
    : machine_((m.settle(), m)),
      poolBlocks_(m.kernel().pool().totals().liveCount),
      irps_(m.kernel().io().liveIrps()) {}

void Balance::check(const char* where) const {
    machine_.settle();
    if (machine_.scheduler().failed()) finding(where);
    if (machine_.kernel().pool().totals().liveCount != poolBlocks_) finding(where);
    if (machine_.kernel().io().liveIrps() != irps_) finding(where);
}

}  // namespace fuzz
