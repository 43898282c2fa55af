// dfu: one control code sent to a plugged ST bootloader's DFU driver.
#include <fmt/format.h>

#include "tools/lab/commands/control_code_command.h"
#include "tools/lab/lab_error.h"

namespace lab {

// Reuses the shared control-code command for DFU chips. The check refuses any device without
// dfuChip and points to ioctl or raw, and the trailing true sets findsDfuChips so the device
// lookup includes ST bootloaders.
Command addDfuCommand(CLI::App& lab, const LabOptions& options) {
    return addControlCodeCommand(
        lab, options,
        ControlCodeCommand{"dfu", "send one control code to an ST bootloader's DFU driver", "0x80882464",
                           [](const PluggedDevice& device) {
                               if (!device.dfuChip) {
                                   throw LabError(fmt::format("device {} is a controller, not an ST bootloader: "
                                                              "\"fsim-lab ioctl\" or \"fsim-lab raw\" drives it",
                                                              device.record.id));
                               }
                           },
                           true});
}

}  // namespace lab
