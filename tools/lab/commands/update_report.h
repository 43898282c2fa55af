// What the lab says about one firmware update, for `update` and `demo`:
// the progress bar while it runs, then the events it caused and a final
// line with the result code and its meaning; as JSON, one object with the
// numbers.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "tools/lab/command_output.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/firmware_update_run.h"

namespace lab {

// Runs the update with the progress bar on the command's text output.
UpdateRun updateWithProgress(LabSession& session, PluggedDevice& device, std::span<const UCHAR> file,
                             const std::string& fileName, CommandOutput& output);

// The events, the versions the device answers before and after, and the
// final line; the JSON object of the update.
nlohmann::json reportUpdate(const UpdateRun& run, const DeviceVersions& before, const DeviceVersions& after,
                            CommandOutput& output);

// "update succeeded: result 0x400001 (success), ..." without the line end.
std::string finalLine(const UpdateRun& run);

}  // namespace lab
