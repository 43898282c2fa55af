// Failures a machine reports when it shuts down (leaks, IRPs or threads
// left, a verifier finding nobody took) collected as findings instead of
// printed: set while a campaign or a sweep runs.
#pragma once

#include <string>
#include <vector>

#include "platform/sim/failure.h"

namespace campaign {

class MachineFindings {
public:
    MachineFindings();
    ~MachineFindings();
    MachineFindings(const MachineFindings&) = delete;
    MachineFindings& operator=(const MachineFindings&) = delete;

    // The reports gathered since the last take.
    std::vector<std::string> take();
};

// The report of a failed machine's failure, taken so it is not reported
// again at shutdown.
std::string describe(const sim::Failure& failure);

}  // namespace campaign
