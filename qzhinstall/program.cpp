// The command line and the debug mode's console handler.
#include <algorithm>
#include <cctype>

#include "platform/win32/console_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"
#include "qzhinstall/service_state.h"

namespace {

// Only Ctrl+C and Ctrl+Break stop the debug run; returning FALSE passes other console events to
// the next handler.
BOOL ControlHandler(DWORD controlType) {
    if (controlType != CTRL_C_EVENT && controlType != CTRL_BREAK_EVENT) return FALSE;
    ConsolePrintf("Stopping %s.\n", kServiceDisplayName);
    ServiceStop();
    return TRUE;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

int qzHInstallMain(const std::vector<std::string>& arguments) {
    // A command needs a leading '-' or '/'. For example, "/Debug" becomes "debug", while "install"
    // without a prefix falls through to the dispatcher.
    if (arguments.size() > 1 && !arguments[1].empty() && (arguments[1][0] == '-' || arguments[1][0] == '/')) {
        std::string command = lower(arguments[1].substr(1));
        if (command == "install") {
            CmdInstallService();
            return 0;
        }
        if (command == "remove") {
            CmdRemoveService();
            return 0;
        }
        if (command == "start") {
            CmdStartService();
            return 0;
        }
        if (command == "stop") {
            CmdStopService();
            return 0;
        }
        // Runs the service on this thread as a console program. State is reset first, and the
        // console handler is installed only while ServiceStart runs.
        if (command == "debug") {
            resetServiceState();
            serviceState().debug = true;
            SetConsoleCtrlHandler(&ControlHandler, TRUE);
            ServiceStart(DWORD(arguments.size()));
            SetConsoleCtrlHandler(&ControlHandler, FALSE);
            serviceState().debug = false;
            return 0;
        }
    }
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), &service_main}, {nullptr, nullptr}};
    // When the process was not started by the service manager this call fails, and only a log
    // message results; the exit code is still 0.
    if (!StartServiceCtrlDispatcherA(table)) AddToMessageLog("StartServiceCtrlDispatcher failed.");
    return 0;
}
