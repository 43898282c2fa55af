// The service control manager of the machine. Service configurations live
// in the registry ("\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<name>"),
// so an installed service survives a saved and reloaded machine; the state
// of running services lives here. Starting a service resolves its image path
// to a registered program as the platform does (a quoted path is taken
// whole; an unquoted one is tried at each space first), runs the program
// in a new process of session 0, and waits for it to connect its control
// dispatcher. Controls are delivered to the dispatcher thread and answered
// within 30 s; every status the service reports is kept with its time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/time.h"
#include "platform/win32/service_api.h"

namespace win32 {

class Process;
class System;

// A program's entry point: its arguments (argv[0] the image path) in its
// process; the return value is the exit code.
using ProgramMain = std::function<int(Process& process, const std::vector<std::string>& arguments)>;

struct ServiceConfig {
    std::string name;
    std::string displayName;  // ANSI, as given
    std::string description;
    std::string imagePath;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::vector<std::string> dependencies;
};

struct StatusReport {
    sim::Time time{0};
    SERVICE_STATUS status{};
};

class ServiceManager {
public:
    static constexpr const char* kServicesKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

    explicit ServiceManager(System& system);
    // Stops every running service (see stopAll).
    ~ServiceManager();

    // The program behind an image path (compared without regard to case).
    void registerProgram(const std::string& imagePath, ProgramMain main);
    // The program registered under `imagePath` (compared without regard to
    // case, with ".exe" tried too), if any.
    std::optional<ProgramMain> program(const std::string& imagePath) const;

    // ---- Configuration -----------------------------------------------------
    DWORD create(const ServiceConfig& config);
    std::optional<ServiceConfig> config(const std::string& name) const;
    DWORD setDescription(const std::string& name, const std::string& description);
    // Deletes at once when stopped, else marks it for deletion when it stops.
    DWORD remove(const std::string& name);
    bool markedForDelete(const std::string& name) const;
    std::vector<std::string> installed() const;

    // ---- Running -----------------------------------------------------------
    DWORD start(const std::string& name, const std::vector<std::string>& arguments);
    // A control from a program (ControlService): the state and the accepted
    // controls are checked.
    DWORD control(const std::string& name, DWORD control, SERVICE_STATUS& status);
    // A control from the system itself (shutdown, power events), sent to a
    // service whose handler is registered, in any state.
    DWORD sendSystemControl(const std::string& name, DWORD control, DWORD eventType);
    SERVICE_STATUS status(const std::string& name) const;
    std::vector<StatusReport> reports(const std::string& name) const;
    std::vector<std::string> activeDependents(const std::string& name) const;
    // Services started with the machine (AUTO_START).
    void startAutoStartServices();
    // Sends stop to every running service and waits (up to `limit` of
    // machine time for each) for it to end.
    void stopAll(sim::Duration limit = std::chrono::seconds(30));
    // Handles and views the service's process still held when its program
    // returned (its threads ended): what its shut-down left behind.
    std::size_t handlesLeftAtExit(const std::string& name) const;
    // The process running the service, while it runs.
    Process* processOf(const std::string& name) const;

    // ---- The service side --------------------------------------------------
    DWORD runDispatcher(Process& process, const SERVICE_TABLE_ENTRYA* table);
    SERVICE_STATUS_HANDLE registerHandler(Process& process, const std::string& name, LPHANDLER_FUNCTION_EX handler,
                                          LPVOID context, DWORD& error);
    DWORD setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

    // ---- Failure injection -------------------------------------------------
    void failSetStatus(DWORD error, unsigned count = 1);
    void failHandlerRegistration(DWORD error, unsigned count = 1);

    struct Running;

private:
    std::shared_ptr<Running> runningLocked(const std::string& name) const;
    std::optional<ProgramMain> resolveProgram(const std::string& imagePath, std::string& resolved) const;
    DWORD deliver(const std::shared_ptr<Running>& running, DWORD control, DWORD eventType);
    void deleteConfig(const std::string& name);

    System& system_;
    mutable std::mutex mutex_;
    std::map<std::string, ProgramMain> programs_;                // by upper-case image path
    std::map<std::string, std::shared_ptr<Running>> running_;    // by upper-case name
    std::map<std::string, bool> pendingDelete_;                  // by upper-case name
    DWORD setStatusError_ = 0;
    unsigned setStatusFailures_ = 0;
    DWORD handlerError_ = 0;
    unsigned handlerFailures_ = 0;
};

}  // namespace win32
