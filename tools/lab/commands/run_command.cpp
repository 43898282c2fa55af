// Runs the parsed subcommand and turns what can go wrong into a message and
// a failing exit status, so bad input never ends in a crash.
#include <fmt/format.h>

#include "platform/sim/scheduler.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/lab_error.h"

namespace lab {

// Does nothing when no capture file is set. Otherwise it reports the captured USB record count in
// the text and as the JSON "capture" member.
void reportCapture(LabSession& session, CommandOutput& output) {
    if (session.captureFile().empty()) return;
    const std::size_t records = session.captured();
    output.text() << fmt::format("{} USB records captured to {}\n", records, session.captureFile().string());
    output.result()["capture"] = {{"file", session.captureFile().string()}, {"records", records}};
}

// Only the first parsed command runs, and its result or failure status is returned at once.
int runParsedCommand(const std::vector<Command>& commands, const LabOptions& options, std::ostream& out,
                     std::ostream& err) {
    for (const Command& command : commands) {
        if (!command.app->parsed()) continue;
        CommandOutput output(command.app->get_name(), options.json, out, err);
        try {
            return command.run(output);
        } catch (const LabError& error) {
            return output.fail(error.what());
        } catch (const StateFileError& error) {
            return output.fail(fmt::format("the saved state cannot be used, and is left as it is: {}", error.what()));
        } catch (const sim::MachineFailure& failure) {
            return output.fail(fmt::format("the machine failed: {}", failure.what()));
        } catch (const std::exception& error) {
            return output.fail(error.what());
        }
    }
    // No subcommand was parsed: the message goes straight to err, with no CommandOutput, and the
    // exit status is 1.
    err << "fsim-lab: no command given (fsim-lab --help lists them)\n";
    return 1;
}

}  // namespace lab
