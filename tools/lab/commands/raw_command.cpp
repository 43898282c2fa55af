// raw: one control code sent to a plugged HID controller's raw channel (the
// HID filter's raw child, opened through the interface its preparation
// registered), as an updater program sends it.
#include <fmt/format.h>

#include "tools/lab/commands/control_code_command.h"
#include "tools/lab/lab_error.h"

namespace lab {

Command addRawCommand(CLI::App& lab, const LabOptions& options) {
    return addControlCodeCommand(
        lab, options,
        ControlCodeCommand{"raw", "send one control code to a HID controller's raw channel (the HID filter's)",
                           "0x80882464",
                           [](const PluggedDevice& device) {
                               if (!device.hid) {
                                   throw LabError(fmt::format("device {} is not a HID controller: \"fsim-lab "
                                                              "ioctl\" drives the bulk driver's devices",
                                                              device.record.id));
                               }
                           },
                           false});
}

}  // namespace lab
