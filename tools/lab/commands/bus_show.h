// What `show` adds for a composite flight controller: the bus driver's
// records of the parent read through its control codes (the capability
// record's main fields, the device-ID record, the statistics block) and the
// parent's children.
#pragma once

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

void showBusParent(LabSession& session, const PluggedDevice& device, CommandOutput& output);

}  // namespace lab
