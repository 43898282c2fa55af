// What `show` adds for a HID controller: its HID descriptor and report
// descriptor, its collections as an application sees them (usage page,
// usage, report lengths, strings), the identification answers the
// emulated controller gives, and the HID filter's capability record field
// by field.
#pragma once

#include <vector>

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

void showHidController(LabSession& session, const PluggedDevice& device, const std::vector<UCHAR>& configuration,
                       CommandOutput& output);

}  // namespace lab
