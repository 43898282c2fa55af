// What the lab shows of an ST bootloader chip, read from the DFU driver as
// an application reads it: the identity it worked out, the segments, the
// option bytes, the versions, the serial numbers and the capability record.
#pragma once

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

// The whole of "fsim-lab show" for a DFU chip; the exit status.
int showDfuDevice(LabSession& session, const PluggedDevice& device, CommandOutput& output);

}  // namespace lab
