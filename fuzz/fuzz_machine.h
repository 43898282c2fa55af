// What the fuzz targets share: one machine for the whole run (built on the
// first input, on libFuzzer's thread, which then takes part in it as its
// host), and the check after each input that the input left nothing behind.
// A finding stops the run with abort(), so libFuzzer saves the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/machine/machine.h"

namespace fuzz {

// The machine of this run. It is never destroyed: libFuzzer ends the
// process with exit(), and the machine's threads are still waiting then.
sim::Machine& machine();

// Stops the run: `what` went wrong with the last input.
[[noreturn]] void finding(const char* what);

// The pool blocks and IRPs live now; after an input, check() finds the same
// counts (whatever the input made must have been released).
class Balance {
public:
    explicit Balance(sim::Machine& m);
    void check(const char* where) const;

private:
    sim::Machine& machine_;
    std::uint64_t poolBlocks_;
    std::size_t irps_;
};

}  // namespace fuzz
