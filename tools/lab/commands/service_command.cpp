// service install|remove|start|stop|status|events: the Hotas service's
// command line run on the machine as a person runs it, its state as the
// service control manager keeps it, and its event-log entries.
#include <fmt/format.h>

#include "platform/win32/service_manager.h"
#include "qzhinstall/service_identity.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/user_mode.h"

namespace lab {
namespace {

// Only four states have names; any other value, such as paused, prints as "unknown".
const char* stateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "stopped";
        case SERVICE_START_PENDING: return "start pending";
        case SERVICE_STOP_PENDING: return "stop pending";
        case SERVICE_RUNNING: return "running";
        default: return "unknown";
    }
}

// The service as the manager knows it, printed and in the JSON.
void describe(LabSession& session, CommandOutput& output) {
    win32::ServiceManager& scm = session.userMode().system().services();
    auto config = scm.config(kServiceName);
    nlohmann::json& result = output.result();
    // "installed" is always set. When the service is absent, no other service key is written.
    result["installed"] = config.has_value();
    if (!config) {
        output.text() << fmt::format("{} is not installed\n", kServiceName);
        return;
    }
    SERVICE_STATUS status = scm.status(kServiceName);
    result["imagePath"] = config->imagePath;
    // Any start type other than SERVICE_AUTO_START is shown as "manual".
    result["startType"] = config->startType == SERVICE_AUTO_START ? "automatic" : "manual";
    result["state"] = stateName(status.dwCurrentState);
    result["checkPoint"] = status.dwCheckPoint;
    result["waitHint"] = status.dwWaitHint;
    result["exitCode"] = status.dwWin32ExitCode;
    result["markedForDelete"] = scm.markedForDelete(kServiceName);
    output.text() << fmt::format("{}: {} (check point {}, wait hint {} ms, exit code {}){}\n", kServiceName,
                                 stateName(status.dwCurrentState), status.dwCheckPoint, status.dwWaitHint,
                                 status.dwWin32ExitCode,
                                 scm.markedForDelete(kServiceName) ? ", marked for deletion" : "");
    output.text() << fmt::format("  image path {}, {} start\n", config->imagePath,
                                 config->startType == SERVICE_AUTO_START ? "automatic" : "manual");
}

}  // namespace

Command addServiceCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("service", "the Hotas service: install, remove, start, stop, status, events");
    // The action defaults to "status", and IsMember rejects any word outside the six listed.
    auto action = std::make_shared<std::string>("status");
    app->add_option("action", *action, "install, remove, start, stop, status or events")
        ->check(CLI::IsMember({"install", "remove", "start", "stop", "status", "events"}));
    return Command{app, [&options, action](CommandOutput& output) {
                       LabSession session(options, "service");
                       output.result()["action"] = *action;
                       int status = 0;
                       if (*action == "events") {
                           nlohmann::json list = nlohmann::json::array();
                           // The saved log holds entries from every source; only those whose
                           // source is the service's name are listed.
                           for (const SavedEvent& event : session.events()) {
                               if (event.source != kServiceName) continue;
                               // timeNs is shown in seconds with six decimals; for example,
                               // 1500000000 ns prints as 1.500000.
                               output.text() << fmt::format("run {:<4} {:<8} {:>12.6f} s  {}\n", event.run,
                                                            event.command, double(event.timeNs) / 1e9, event.text);
                               list.push_back(toJson(event));
                           }
                           if (list.empty()) output.text() << fmt::format("no entries from {}\n", kServiceName);
                           output.result()["events"] = std::move(list);
                       } else {
                           if (*action != "status") {
                               // The program's own words: a failure it met.
                               std::string printed = session.userMode().runServiceProgram({"-" + *action});
                               output.text() << printed;
                               output.result()["printed"] = printed;
                               // Any printed text counts as a failure and gives exit status 2; a
                               // silent run keeps 0.
                               if (!printed.empty()) status = 2;
                               // The machine is settled before describe reads the manager's state.
                               session.machine().settle();
                           }
                           // describe runs for every action except events, including status and
                           // the four that run the program.
                           describe(session, output);
                       }
                       session.save();
                       return output.finish(status);
                   }};
}

}  // namespace lab
