// The lab's subcommands, one file each: every one adds itself to the
// program's command line and says what it runs once parsed. Commands that
// work on the machine open a LabSession; the options before or after the
// subcommand (--state, --json, --seed, --capture) are shared.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "tools/lab/command_output.h"
#include "tools/lab/lab_session.h"

namespace lab {

struct Command {
    CLI::App* app;
    std::function<int(CommandOutput&)> run;
};

Command addSelfCheckCommand(CLI::App& lab, const LabOptions& options);
Command addProductsCommand(CLI::App& lab, const LabOptions& options);
Command addPlugCommand(CLI::App& lab, const LabOptions& options);
Command addUnplugCommand(CLI::App& lab, const LabOptions& options);
Command addDevicesCommand(CLI::App& lab, const LabOptions& options);
Command addShowCommand(CLI::App& lab, const LabOptions& options);
Command addEventsCommand(CLI::App& lab, const LabOptions& options);
Command addCaptureCommand(CLI::App& lab, const LabOptions& options);
Command addUpdateCommand(CLI::App& lab, const LabOptions& options);
Command addDemoCommand(CLI::App& lab, const LabOptions& options);
Command addIoctlCommand(CLI::App& lab, const LabOptions& options);
Command addSectorCommand(CLI::App& lab, const LabOptions& options);
Command addModuleCommand(CLI::App& lab, const LabOptions& options);
Command addDfuCommand(CLI::App& lab, const LabOptions& options);
Command addDfuDownloadCommand(CLI::App& lab, const LabOptions& options);
Command addRawCommand(CLI::App& lab, const LabOptions& options);
Command addBusCommand(CLI::App& lab, const LabOptions& options);
Command addHidCommand(CLI::App& lab, const LabOptions& options);
Command addServiceCommand(CLI::App& lab, const LabOptions& options);
Command addBlockCommand(CLI::App& lab, const LabOptions& options);
Command addPanelCommand(CLI::App& lab, const LabOptions& options);
Command addModesCommand(CLI::App& lab, const LabOptions& options);
Command addModeCommand(CLI::App& lab, const LabOptions& options);
Command addQuadrantCommand(CLI::App& lab, const LabOptions& options);
Command addSerialCommand(CLI::App& lab, const LabOptions& options);
Command addRebootDfuCommand(CLI::App& lab, const LabOptions& options);
Command addDriversCommand(CLI::App& lab, const LabOptions& options);

// With --capture: where the run's USB traffic went, for a person and in
// the JSON ("capture": file, records).
void reportCapture(LabSession& session, CommandOutput& output);

// Runs the command that was parsed: its errors (bad input, a state that
// cannot be used, a machine that failed) become a message and exit status 1.
int runParsedCommand(const std::vector<Command>& commands, const LabOptions& options, std::ostream& out,
                     std::ostream& err);

}  // namespace lab
