// bus: one control code sent to a composite flight controller's parent
// device (the flight-sim bus driver, opened through its product's
// interface), as an application sends it.
#include <fmt/format.h>

#include "tools/lab/commands/control_code_command.h"
#include "tools/lab/lab_error.h"

namespace lab {

Command addBusCommand(CLI::App& lab, const LabOptions& options) {
    return addControlCodeCommand(
        lab, options,
        ControlCodeCommand{"bus", "send one control code to a composite flight controller's bus driver",
                           "0x80882464",
                           [](const PluggedDevice& device) {
                               if (!device.fsim) {
                                   throw LabError(fmt::format("device {} is not a composite flight controller "
                                                              "(fsim:yoke, fsim:pilot, fsim:copilot)",
                                                              device.record.id));
                               }
                           },
                           false});
}

}  // namespace lab
