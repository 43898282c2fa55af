// The lab: a simulated machine with emulated flight-sim controllers, for a
// person at a terminal or a script. The machine's state (registry, plugged
// devices and their memory, the event log) lives in a folder between runs,
// so one command can plug a device and the next can look at it.
//
//   fsim-lab products
//   fsim-lab plug 3 [--serial 0x1234]
//   fsim-lab devices | show 1 | unplug 1
//   fsim-lab events | capture start.pcap
//   fsim-lab selfcheck
//   fsim-lab update 1 app.fw
//   fsim-lab demo
//   fsim-lab ioctl 1 0x222004 --out 4 [--in "01 00 00 00"]
//   fsim-lab sector read 1 5 512 [--out FILE] | sector write 1 5 FILE
//   fsim-lab plug hid:24 | hid 1 read [--count 5] | hid 1 feature get 0xF2
//
// Every command takes --json (one JSON object on stdout), --state DIR,
// --seed N, and --capture FILE (the USB traffic of the run, as pcap).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "tools/arguments/number_option.h"
#include "tools/lab/commands/command.h"

int main(int argc, char** argv) {
    CLI::App app{"fsim-lab: a simulated machine for the flight-sim controller drivers"};
    app.require_subcommand(1);
    // The shared options may come before or after the subcommand.
    app.fallthrough();
    lab::LabOptions options;
    app.add_option("--state", options.stateFolder, "folder that keeps the machine between runs")
        ->capture_default_str();
    app.add_flag("--json", options.json, "print one JSON object for scripts");
    toolargs::addNumberOption(app, "--seed", options.seed, "seed of every random choice in the machine");
    app.add_option("--capture", options.capture, "write the run's USB traffic to this pcap file");
    app.add_flag("--bare", options.bare, "make a new machine without the drivers the install helper installs");

    const std::vector<lab::Command> commands = {
        lab::addProductsCommand(app, options), lab::addPlugCommand(app, options),
        lab::addUnplugCommand(app, options),   lab::addDevicesCommand(app, options),
        lab::addShowCommand(app, options),     lab::addEventsCommand(app, options),
        lab::addCaptureCommand(app, options),  lab::addSelfCheckCommand(app, options),
        lab::addUpdateCommand(app, options),   lab::addDemoCommand(app, options),
        lab::addIoctlCommand(app, options),    lab::addSectorCommand(app, options),
        lab::addModuleCommand(app, options),
        lab::addDfuCommand(app, options),
        lab::addDfuDownloadCommand(app, options),
        lab::addRawCommand(app, options),
        lab::addBusCommand(app, options),
        lab::addHidCommand(app, options),
        lab::addServiceCommand(app, options),
        lab::addBlockCommand(app, options),
        lab::addPanelCommand(app, options),
        lab::addModesCommand(app, options),
        lab::addModeCommand(app, options),
        lab::addQuadrantCommand(app, options),
        lab::addSerialCommand(app, options),
        lab::addRebootDfuCommand(app, options),
        lab::addDriversCommand(app, options),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A script that asked for JSON gets JSON, even for a command line
        // that could not be read.
        const bool json = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string(a) == "--json"; });
        // Help and version exit with 0; every command line that cannot be
        // read with 1, as every other bad input does.
        if (!json || error.get_exit_code() == 0) return app.exit(error) == 0 ? 0 : 1;
        const CLI::App* sub = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
        lab::CommandOutput output(sub ? sub->get_name() : "", true, std::cout, std::cerr);
        return output.fail(error.what());
    }
    return lab::runParsedCommand(commands, options, std::cout, std::cerr);
}
