// events: the machine's event log with the drivers' message texts, earlier
// runs first.
#include <fmt/format.h>

#include "tools/lab/commands/command.h"

namespace lab {

Command addEventsCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("events", "print the event log with the message texts");
    // The flag lives in a shared_ptr so the bool the parser writes is the same one the run lambda
    // reads later, after this function has returned.
    auto clear = std::make_shared<bool>(false);
    app->add_flag("--clear", *clear, "forget the entries of earlier runs once printed");
    return Command{app, [&options, clear](CommandOutput& output) {
                       LabSession session(options, "events");
                       nlohmann::json list = nlohmann::json::array();
                       const std::vector<SavedEvent> events = session.events();
                       for (const SavedEvent& event : events) {
                           // The time is in seconds with six decimals, so a timeNs of 1500000
                           // prints as 0.001500.
                           output.text() << fmt::format("run {:<4} {:<8} {:>12.6f} s  0x{:08X}  {}\n", event.run,
                                                        event.command, double(event.timeNs) / 1e9, event.messageId,
                                                        event.text);
                           list.push_back(toJson(event));
                       }
                       if (events.empty()) output.text() << "the event log is empty\n";
                       output.result()["events"] = std::move(list);
                       // Clearing comes after the entries are printed and put in the JSON and
                       // before the save, so this run still shows them and the saved state no
                       // longer has them.
                       if (*clear) session.clearSavedEvents();
                       reportCapture(session, output);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
