// The campaign's draws from its seeded generator: every choice a run makes
// comes from here, so one seed repeats a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/time.h"

namespace campaign {

using Random = std::mt19937_64;

// A number in [0, below).
inline std::uint64_t draw(Random& random, std::uint64_t below) {
    return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random);
}

// 0 to mostMs milliseconds.
inline sim::Duration drawTime(Random& random, int mostMs) {
    return std::chrono::milliseconds(draw(random, std::uint64_t(mostMs) + 1));
}

inline std::vector<UCHAR> drawBytes(Random& random, std::size_t least, std::size_t most) {
    std::vector<UCHAR> bytes(least + draw(random, most - least + 1));
    for (UCHAR& byte : bytes) byte = UCHAR(draw(random, 256));
    return bytes;
}

}  // namespace campaign
