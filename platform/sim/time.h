// Virtual time: durations and instants measured from the machine's boot.
#pragma once

#include <chrono>
#include <string>

namespace sim {

using Duration = std::chrono::nanoseconds;
// An instant: the time since the machine booted.
using Time = std::chrono::nanoseconds;

// "12.345678900 s"
std::string formatTime(Time time);

}  // namespace sim
