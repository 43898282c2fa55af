// The demo's install road: a machine without the drivers the install helper
// installs, the service installed and started on it, a HID controller and a
// DFU bootloader plugged; each runs without its driver until the service
// starts the helper, whose install binds the driver.
#pragma once

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

// Runs the road on a bare machine in `options.stateFolder`, telling it on
// `output`; true when both devices ended with their drivers.
bool runInstallRoad(const LabOptions& options, CommandOutput& output);

}  // namespace lab
