// ioctl: one raw control code sent to a plugged device's bulk driver, as an
// application sends it, and what came back (see control_code_command.h).
#include "tools/lab/commands/control_code_command.h"
#include "tools/lab/control_code_text.h"

namespace lab {

Command addIoctlCommand(CLI::App& lab, const LabOptions& options) {
    return addControlCodeCommand(
        lab, options,
        ControlCodeCommand{"ioctl", "send one control code to a device's bulk driver and show the answer", "0x222004",
                           [](const PluggedDevice& device) { requireBulkDevice(device, "ioctl"); }, false,
                           [](ULONG code) { return controlCodeName(code); }});
}

}  // namespace lab
