// The commands that send one control code to a plugged device's driver, as
// an application sends it, and print what came back: the status, the
// information count and the output bytes. A failing status is the driver's
// answer, not the lab's error: it is printed, and the exit status is 2 (0
// when the driver reports success, 1 when the lab could not send it).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "tools/lab/commands/command.h"
#include "tools/lab/lab_session.h"

namespace lab {

struct ControlCodeCommand {
    const char* name;         // "dfu"
    const char* description;  // the subcommand's help
    const char* codeExample;  // "0x80882464"
    // Throws LabError when `device` is not one this command drives.
    std::function<void(const PluggedDevice& device)> check;
    // Finds the device (with or without the DFU chips, as `find` takes them).
    bool findsDfuChips = false;
    // The name the driver's interface gives a code, printed beside it; none
    // when unset.
    std::function<std::optional<std::string_view>(ULONG code)> codeName = nullptr;
};

Command addControlCodeCommand(CLI::App& lab, const LabOptions& options, ControlCodeCommand command);

}  // namespace lab
