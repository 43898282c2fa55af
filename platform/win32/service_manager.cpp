/*
 * Keeps service configuration in the kernel registry under kServicesKey and runs each started
 * service as a simulated process on its own scheduler task. start resolves the image path to a
 * registered ProgramMain, records a Running entry keyed by the upper-case name, spawns the process
 * and waits until its dispatcher connects or the process ends. Controls travel as queued Control
 * records: deliver pushes one and sets controlEvent, and runDispatcher, inside the service
 * process, pops it, calls the registered handler and sets the record's done event. mutex_ guards
 * running_, pendingDelete_, programs_ and the fields of each Running, while handlers and waits run
 * without it.
 */
#include "platform/win32/service_manager.h"

#include <fmt/format.h>

#include <deque>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/ansi.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace win32 {
namespace {

// Bounds both the wait for a service to connect in start and the wait for each control to be
// answered in deliver.
constexpr auto kControlLimit = std::chrono::seconds(30);

std::unique_ptr<km::Event> makeEvent(EVENT_TYPE type, const char* name) {
    auto event = std::make_unique<km::Event>();
    // Every event starts unsignalled.
    event->initialise(type, false);
    event->setDebugName(name);
    return event;
}

// Waits for any of `events`; -1 on time-out.
int waitAny(std::initializer_list<km::DispatcherObject*> events, std::optional<sim::Duration> limit,
            const char* call) {
    std::vector<km::DispatcherObject*> objects(events);
    LARGE_INTEGER timeout;
    // Kernel timeouts are negative for relative waits, in 100 ns units: 30 s is 30,000,000,000 ns
    // / 100 = 300,000,000, stored as -300,000,000. With no limit, a null timeout waits forever.
    if (limit) timeout.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(*limit).count() / 100;
    NTSTATUS status = km::waitForObjects(ULONG(objects.size()), objects.data(), WaitAny, limit ? &timeout : nullptr, call);
    // Otherwise the result is the index of the signalled object within events.
    return status == STATUS_TIMEOUT ? -1 : int(status - STATUS_WAIT_0);
}

std::string keyOf(const std::string& name) { return std::string(ServiceManager::kServicesKey) + "\\" + name; }

}  // namespace

// One start of a service; it stays in running_ after the process ends, so status, reports and
// handlesLeft stay readable until the next start replaces it.
struct ServiceManager::Running {
    struct Control {
        DWORD code = 0;
        DWORD eventType = 0;
        // Stays at time-out unless the handler answers or the process ends first, which sets
        // ERROR_SERVICE_NOT_ACTIVE.
        DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
        std::unique_ptr<km::Event> done;
    };

    std::string name;
    SERVICE_STATUS status{};
    std::vector<StatusReport> reports;
    // Points at the Process on the spawned task's stack, so it is set only while that object
    // exists and is null before and after.
    Process* process = nullptr;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    // Set by runDispatcher; until then every control except interrogate is refused.
    bool connected = false;
    // Set when the process task has finished; a finished entry may be replaced by a new start.
    bool finished = false;
    std::size_t handlesLeft = 0;
    std::deque<std::shared_ptr<Control>> controls;
    // Notification events stay set once set, so a late waiter on connect, end or stop still wakes.
    std::unique_ptr<km::Event> connectedEvent = makeEvent(NotificationEvent, "service connected");
    std::unique_ptr<km::Event> endedEvent = makeEvent(NotificationEvent, "service process ended");
    std::unique_ptr<km::Event> stoppedEvent = makeEvent(NotificationEvent, "service stopped");
    // An auto-resetting event wakes the dispatcher once per set; because it drains the whole queue
    // each time, sets that merge lose no control.
    std::unique_ptr<km::Event> controlEvent = makeEvent(SynchronizationEvent, "service control");
};

ServiceManager::ServiceManager(System& system) : system_(system) {}

ServiceManager::~ServiceManager() {
    // Stopping services waits on them, which is skipped once the scheduler has failed.
    if (!system_.machine().scheduler().failed()) {
        try {
            stopAll();
        } catch (const sim::MachineFailure&) {
            // Recorded by the machine.
        }
    }
}

void ServiceManager::registerProgram(const std::string& imagePath, ProgramMain main) {
    std::lock_guard lk(mutex_);
    // Keys are upper-cased so lookups by image path ignore case.
    programs_[upperAscii(imagePath)] = std::move(main);
}

// ---- Configuration ---------------------------------------------------------

DWORD ServiceManager::create(const ServiceConfig& config) {
    // Names with a slash or backslash would address a different registry key, so they are
    // rejected.
    if (config.name.empty() || config.name.find_first_of("\\/") != std::string::npos) return ERROR_INVALID_NAME;
    std::lock_guard lk(mutex_);
    km::Registry& registry = system_.machine().kernel().registry();
    const std::string key = keyOf(config.name);
    // A service marked for delete still has its key, so this is checked before the existence test.
    if (pendingDelete_.count(upperAscii(config.name))) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // The presence of an ImagePath value is what marks a service as installed.
    if (registry.getValue(key, "ImagePath")) return ERROR_SERVICE_EXISTS;
    registry.setDword(key, "Type", config.type);
    registry.setDword(key, "Start", config.startType);
    registry.setDword(key, "ErrorControl", config.errorControl);
    registry.setString(key, "ImagePath", ansiToUtf8(config.imagePath), REG_EXPAND_SZ);
    registry.setString(key, "DisplayName", ansiToUtf8(config.displayName));
    registry.setString(key, "ObjectName", "LocalSystem");
    if (!config.description.empty()) registry.setString(key, "Description", ansiToUtf8(config.description));
    if (!config.dependencies.empty()) registry.setMultiSz(key, "DependOnService", config.dependencies);
    return ERROR_SUCCESS;
}

std::optional<ServiceConfig> ServiceManager::config(const std::string& name) const {
    const km::Registry& registry = system_.machine().kernel().registry();
    const std::string key = keyOf(name);
    std::optional<std::string> image = registry.getString(key, "ImagePath");
    // An empty name would make the key the services key itself, so it never counts as a service.
    if (!image || name.empty()) return std::nullopt;
    ServiceConfig config;
    config.name = name;
    // The name takes the spelling stored in the registry: asking for "myservice" under a key
    // "MyService" returns "MyService".
    if (auto full = registry.fullName(key)) config.name = full->substr(full->rfind('\\') + 1);
    config.imagePath = utf8ToAnsi(*image);
    config.displayName = utf8ToAnsi(registry.getString(key, "DisplayName").value_or(""));
    config.description = utf8ToAnsi(registry.getString(key, "Description").value_or(""));
    // Missing values fall back to own-process, demand start and normal error control.
    config.type = registry.getDword(key, "Type").value_or(SERVICE_WIN32_OWN_PROCESS);
    config.startType = registry.getDword(key, "Start").value_or(SERVICE_DEMAND_START);
    config.errorControl = registry.getDword(key, "ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    config.dependencies = registry.getMultiSz(key, "DependOnService").value_or(std::vector<std::string>{});
    return config;
}

DWORD ServiceManager::setDescription(const std::string& name, const std::string& description) {
    if (!config(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    system_.machine().kernel().registry().setString(keyOf(name), "Description", ansiToUtf8(description));
    return ERROR_SUCCESS;
}

void ServiceManager::deleteConfig(const std::string& name) {
    system_.machine().kernel().registry().deleteKeyTree(keyOf(name));
    // Clears any pending mark, so the name can be created again.
    pendingDelete_.erase(upperAscii(name));
}

DWORD ServiceManager::remove(const std::string& name) {
    if (!config(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::lock_guard lk(mutex_);
    const std::string upper = upperAscii(name);
    if (pendingDelete_.count(upper)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    std::shared_ptr<Running> running = runningLocked(name);
    // A service that is live and not stopped is only marked; its process task deletes the
    // configuration when it ends.
    if (running && !running->finished && running->status.dwCurrentState != SERVICE_STOPPED) {
        pendingDelete_[upper] = true;
        return ERROR_SUCCESS;
    }
    deleteConfig(name);
    return ERROR_SUCCESS;
}

bool ServiceManager::markedForDelete(const std::string& name) const {
    std::lock_guard lk(mutex_);
    return pendingDelete_.count(upperAscii(name)) != 0;
}

// Only services whose type has the own-process bit are listed.
std::vector<std::string> ServiceManager::installed() const {
    std::vector<std::string> out;
    for (const std::string& name : system_.machine().kernel().registry().subkeyNames(kServicesKey)) {
        std::optional<ServiceConfig> c = config(name);
        if (c && (c->type & SERVICE_WIN32_OWN_PROCESS) != 0) out.push_back(c->name);
    }
    return out;
}

// ---- Running ---------------------------------------------------------------

std::shared_ptr<ServiceManager::Running> ServiceManager::runningLocked(const std::string& name) const {
    // Callers must already hold mutex_.
    auto it = running_.find(upperAscii(name));
    return it == running_.end() ? nullptr : it->second;
}

std::optional<ProgramMain> ServiceManager::program(const std::string& imagePath) const {
    std::lock_guard lk(mutex_);
    std::string resolved;
    // The path is quoted so spaces in it are never split at.
    return resolveProgram("\"" + imagePath + "\"", resolved);
}

std::optional<ProgramMain> ServiceManager::resolveProgram(const std::string& imagePath, std::string& resolved) const {
    auto find = [&](const std::string& candidate) -> std::optional<ProgramMain> {
        // Each candidate is tried as given and then with ".exe" added, ignoring case.
        for (const std::string& tried : {candidate, candidate + ".exe"}) {
            auto it = programs_.find(upperAscii(tried));
            if (it != programs_.end()) {
                resolved = tried;
                return it->second;
            }
        }
        return std::nullopt;
    };
    // A quoted path runs up to the closing quote: "\"C:\\a b\\s.exe\" -x" resolves C:\a b\s.exe,
    // and a path with no closing quote resolves nothing.
    if (!imagePath.empty() && imagePath.front() == '"') {
        std::size_t end = imagePath.find('"', 1);
        if (end == std::string::npos) return std::nullopt;
        return find(imagePath.substr(1, end - 1));
    }
    // Unquoted: the platform tries every prefix that ends at a space first.
    for (std::size_t space = imagePath.find(' '); space != std::string::npos; space = imagePath.find(' ', space + 1)) {
        // For "C:\\Program Files\\s.exe -x", "C:\\Program" is tried first, then "C:\\Program
        // Files\\s.exe", then the whole string; the shortest registered prefix wins.
        if (auto main = find(imagePath.substr(0, space))) return main;
    }
    return find(imagePath);
}

DWORD ServiceManager::start(const std::string& name, const std::vector<std::string>& arguments) {
    std::optional<ServiceConfig> cfg = config(name);
    if (!cfg) return ERROR_SERVICE_DOES_NOT_EXIST;
    // Stopped dependencies are started first, recursively, before any entry for this service is
    // made, so a failing dependency leaves this service untouched.
    for (const std::string& dependency : cfg->dependencies) {
        if (status(dependency).dwCurrentState == SERVICE_STOPPED) {
            if (start(dependency, {}) != ERROR_SUCCESS) return 1068;  // ERROR_SERVICE_DEPENDENCY_FAIL
        }
    }
    std::shared_ptr<Running> running;
    {
        std::lock_guard lk(mutex_);
        if (pendingDelete_.count(upperAscii(name))) return ERROR_SERVICE_MARKED_FOR_DELETE;
        std::shared_ptr<Running> previous = runningLocked(name);
        if (previous && !previous->finished) return ERROR_SERVICE_ALREADY_RUNNING;
        std::string resolved;
        std::optional<ProgramMain> main = resolveProgram(cfg->imagePath, resolved);
        if (!main) return ERROR_FILE_NOT_FOUND;
        running = std::make_shared<Running>();
        running->name = cfg->name;
        // A new run starts pending with a wait hint of 2000 until the service reports its own
        // status.
        running->status = SERVICE_STATUS{cfg->type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
        // Any finished earlier run under the same name is replaced, discarding its reports.
        running_[upperAscii(name)] = running;

        ProcessOptions options;
        options.imagePath = resolved;
        options.sessionId = 0;
        options.userKey = "\\REGISTRY\\USER\\.DEFAULT";
        options.arguments = arguments;
        // The task holds its own reference to running and copies of main and options, so it
        // outlives this call.
        system_.machine().scheduler().spawn(
            fmt::format("service process {}", cfg->name), [this, running, main = *main, options] {
                {
                    // The Process lives in an inner block so it is destroyed before finished is
                    // set.
                    Process process(system_, running->name, options);
                    process.launchedForService = running->name;
                    {
                        std::lock_guard lk(mutex_);
                        // Published under the lock so runDispatcher and registerHandler can check
                        // that a caller is this service's process.
                        running->process = &process;
                    }
                    // argv[0] is the resolved image path, followed by the start arguments.
                    std::vector<std::string> argv{options.imagePath};
                    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
                    {
                        // The scope makes this the current process, so Win32 calls inside main
                        // find it.
                        Process::Scope scope(process);
                        main(process, argv);
                    }
                    // Other threads are joined before leftover handles and views are counted.
                    process.joinThreads();
                    std::lock_guard lk(mutex_);
                    running->process = nullptr;
                    running->handlesLeft = process.openHandles() + process.openViews();
                }
                std::lock_guard lk(mutex_);
                running->finished = true;
                if (running->status.dwCurrentState != SERVICE_STOPPED) {
                    // The process ended without reporting its stop.
                    running->status = SERVICE_STATUS{running->status.dwServiceType, SERVICE_STOPPED, 0,
                                                     ERROR_PROCESS_ABORTED, 0, 0, 0};
                    running->stoppedEvent->set();
                }
                // Completes a delete deferred by remove while the service was running.
                if (pendingDelete_.count(upperAscii(running->name))) deleteConfig(running->name);
                // Controls still queued are answered here so no deliver is left waiting.
                for (auto& control : running->controls) {
                    control->result = ERROR_SERVICE_NOT_ACTIVE;
                    control->done->set();
                }
                running->controls.clear();
                running->endedEvent->set();
            });
    }
    // Runs outside the lock; a process that ends before connecting also yields
    // ERROR_SERVICE_REQUEST_TIMEOUT.
    int which = waitAny({running->connectedEvent.get(), running->endedEvent.get()}, kControlLimit, "StartService");
    return which == 0 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD ServiceManager::deliver(const std::shared_ptr<Running>& running, DWORD code, DWORD eventType) {
    auto control = std::make_shared<Running::Control>();
    control->code = code;
    control->eventType = eventType;
    control->done = makeEvent(NotificationEvent, "service control answered");
    {
        std::lock_guard lk(mutex_);
        // The finished check and the push share one lock with the end-of-process loop, so every
        // queued control gets answered by either the dispatcher or that loop.
        if (running->finished) return ERROR_SERVICE_NOT_ACTIVE;
        running->controls.push_back(control);
    }
    running->controlEvent->set();
    if (waitAny({control->done.get()}, kControlLimit, "ControlService") < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    std::lock_guard lk(mutex_);
    // result is written by another task, so it is read under the lock.
    return control->result;
}

DWORD ServiceManager::control(const std::string& name, DWORD code, SERVICE_STATUS& out) {
    if (!config(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::shared_ptr<Running> running;
    {
        std::lock_guard lk(mutex_);
        running = runningLocked(name);
        if (!running || running->finished || running->status.dwCurrentState == SERVICE_STOPPED) {
            // A service never started reads as a stopped own-process service.
            out = running ? running->status : SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        out = running->status;
        // Shutdown and power events are sent only through sendSystemControl.
        if (code == SERVICE_CONTROL_SHUTDOWN || code == SERVICE_CONTROL_POWEREVENT) return ERROR_INVALID_PARAMETER;
        // Interrogate skips the state, connection and acceptance checks.
        if (code != SERVICE_CONTROL_INTERROGATE) {
            DWORD state = running->status.dwCurrentState;
            if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || !running->connected) {
                return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            }
            if (code == SERVICE_CONTROL_STOP && (running->status.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) {
                return ERROR_INVALID_SERVICE_CONTROL;
            }
        }
    }
    // The wait runs without the lock, then the status is read again so it shows any report the
    // handler made.
    DWORD result = deliver(running, code, 0);
    std::lock_guard lk(mutex_);
    out = running->status;
    return result;
}

DWORD ServiceManager::sendSystemControl(const std::string& name, DWORD code, DWORD eventType) {
    std::shared_ptr<Running> running;
    {
        std::lock_guard lk(mutex_);
        running = runningLocked(name);
        // System controls need a registered handler and skip the state and acceptance checks that
        // control applies.
        if (!running || running->finished || running->handler == nullptr) return ERROR_SERVICE_NOT_ACTIVE;
    }
    return deliver(running, code, eventType);
}

SERVICE_STATUS ServiceManager::status(const std::string& name) const {
    std::lock_guard lk(mutex_);
    std::shared_ptr<Running> running = runningLocked(name);
    // An unknown or never-started service reads as stopped.
    return running ? running->status : SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

std::vector<StatusReport> ServiceManager::reports(const std::string& name) const {
    std::lock_guard lk(mutex_);
    std::shared_ptr<Running> running = runningLocked(name);
    return running ? running->reports : std::vector<StatusReport>{};
}

std::vector<std::string> ServiceManager::activeDependents(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& other : installed()) {
        std::optional<ServiceConfig> c = config(other);
        if (!c) continue;
        for (const std::string& dependency : c->dependencies) {
            // Names compare ignoring case; a service that lists the same dependency twice is added
            // twice.
            if (upperAscii(dependency) == upperAscii(name) && status(other).dwCurrentState != SERVICE_STOPPED) {
                out.push_back(c->name);
            }
        }
    }
    return out;
}

void ServiceManager::startAutoStartServices() {
    for (const std::string& name : installed()) {
        std::optional<ServiceConfig> c = config(name);
        // Only auto-start services that read as stopped are started, one after another, each
        // waiting up to the control limit.
        if (c && c->startType == SERVICE_AUTO_START && status(name).dwCurrentState == SERVICE_STOPPED) start(name, {});
    }
}

void ServiceManager::stopAll(sim::Duration limit) {
    std::vector<std::shared_ptr<Running>> all;
    {
        std::lock_guard lk(mutex_);
        // Live entries are collected under the lock, because deliver and the waits below must run
        // without it.
        for (auto& [key, running] : running_) {
            if (!running->finished) all.push_back(running);
        }
    }
    for (auto& running : all) {
        // Each live service gets a stop; only those that accept it are waited for, up to limit.
        if (deliver(running, SERVICE_CONTROL_STOP, 0) == ERROR_SUCCESS) {
            waitAny({running->endedEvent.get()}, limit, "stopping services");
        }
    }
    // A service that does not end holds the machine's end; the machine
    // reports it as a deadlock rather than losing its threads.
    for (auto& running : all) waitAny({running->endedEvent.get()}, std::nullopt, "services ending");
}

std::size_t ServiceManager::handlesLeftAtExit(const std::string& name) const {
    std::lock_guard lk(mutex_);
    std::shared_ptr<Running> running = runningLocked(name);
    // Zero both for an unknown service and for one whose process hasn't ended yet.
    return running ? running->handlesLeft : 0;
}

Process* ServiceManager::processOf(const std::string& name) const {
    std::lock_guard lk(mutex_);
    std::shared_ptr<Running> running = runningLocked(name);
    return running ? running->process : nullptr;
}

// ---- The service side ------------------------------------------------------

DWORD ServiceManager::runDispatcher(Process& process, const SERVICE_TABLE_ENTRYA* table) {
    std::shared_ptr<Running> running;
    {
        std::lock_guard lk(mutex_);
        // launchedForService is set only by start's task, so a process started any other way can't
        // connect.
        if (process.launchedForService) running = runningLocked(*process.launchedForService);
        // A second dispatcher from the same process is refused because connected is already set.
        if (!running || running->connected || running->process != &process) {
            return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        }
    }
    LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
    // The table ends at the first entry with a null name; if several names match, the last one
    // wins.
    for (const SERVICE_TABLE_ENTRYA* entry = table; entry && entry->lpServiceName; ++entry) {
        if (upperAscii(entry->lpServiceName) == upperAscii(running->name)) serviceMain = entry->lpServiceProc;
    }
    if (serviceMain == nullptr) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    {
        std::lock_guard lk(mutex_);
        running->connected = true;
    }
    // Set after connected is true, so start returns success and controls are accepted.
    running->connectedEvent->set();

    // The service main gets the service name as argv[0], followed by the start arguments.
    std::vector<std::string> args{running->name};
    args.insert(args.end(), process.options().arguments.begin(), process.options().arguments.end());
    HANDLE mainThread = process.startThread("service_main", [serviceMain, args]() -> DWORD {
        // The strings are copied on the new thread so the argv pointers refer to storage that
        // thread owns.
        std::vector<std::string> copies = args;
        std::vector<LPSTR> argv;
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        serviceMain(DWORD(copies.size()), argv.data());
        return 0;
    });
    km::ObjectRef<ThreadObject> mainObject = process.reference<ThreadObject>(mainThread);

    for (bool stopped = false; !stopped;) {
        // Index 0 is a control; a reported stop or the end of the main thread ends the loop after
        // the queue is drained.
        int which = waitAny({running->controlEvent.get(), running->stoppedEvent.get(), mainObject.get()},
                            std::nullopt, "service control dispatcher");
        for (;;) {
            std::shared_ptr<Running::Control> control;
            LPHANDLER_FUNCTION_EX handler = nullptr;
            LPVOID context = nullptr;
            {
                std::lock_guard lk(mutex_);
                if (running->controls.empty()) break;
                control = running->controls.front();
                running->controls.pop_front();
                handler = running->handler;
                context = running->context;
            }
            // The handler runs without the lock, so it can call SetServiceStatus, which takes it;
            // with no handler registered, the control is refused.
            DWORD result = handler ? handler(control->code, control->eventType, nullptr, context)
                                   : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            {
                std::lock_guard lk(mutex_);
                control->result = result;
            }
            control->done->set();
        }
        stopped = which != 0;
    }
    // The service reported its stop (or its main returned without one): the
    // dispatcher returns once service_main has ended.
    km::DispatcherObject* waitable = mainObject.get();
    // Returning before service_main ends would leave its thread running after the dispatcher is
    // gone.
    km::waitForObjects(1, &waitable, WaitAny, nullptr, "service_main to end");
    process.close(mainThread);
    return ERROR_SUCCESS;
}

SERVICE_STATUS_HANDLE ServiceManager::registerHandler(Process& process, const std::string& name,
                                                      LPHANDLER_FUNCTION_EX handler, LPVOID context, DWORD& error) {
    std::lock_guard lk(mutex_);
    // While an injected count remains, each registration fails with the stored error.
    if (handlerFailures_ > 0) {
        --handlerFailures_;
        error = handlerError_;
        return nullptr;
    }
    std::shared_ptr<Running> running = runningLocked(name);
    // Only the service's own process may register, and only with a handler.
    if (!running || running->process != &process || handler == nullptr) {
        error = ERROR_SERVICE_DOES_NOT_EXIST;
        return nullptr;
    }
    running->handler = handler;
    running->context = context;
    // The raw Running pointer is the handle; setStatus finds it by comparing pointers across
    // running_.
    return running.get();
}

DWORD ServiceManager::setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    std::lock_guard lk(mutex_);
    if (setStatusFailures_ > 0) {
        --setStatusFailures_;
        return setStatusError_;
    }
    std::shared_ptr<Running> running;
    for (auto& [key, r] : running_) {
        // Finished runs are skipped, so a handle from an ended process is invalid.
        if (r.get() == handle && !r->finished) running = r;
    }
    if (!running) return ERROR_INVALID_HANDLE;
    // States outside 1 to 7 are refused without being recorded.
    if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > 7) return ERROR_INVALID_DATA;
    running->status = status;
    // Each accepted report is kept with the machine time, so tests can inspect the sequence.
    running->reports.push_back(StatusReport{system_.machine().now(), status});
    // A stop report wakes the dispatcher loop and ends it.
    if (status.dwCurrentState == SERVICE_STOPPED) running->stoppedEvent->set();
    return ERROR_SUCCESS;
}

// The next count calls to setStatus return error without changing any status.
void ServiceManager::failSetStatus(DWORD error, unsigned count) {
    std::lock_guard lk(mutex_);
    setStatusError_ = error;
    setStatusFailures_ = count;
}

// The next count calls to registerHandler fail with error before any other check.
void ServiceManager::failHandlerRegistration(DWORD error, unsigned count) {
    std::lock_guard lk(mutex_);
    handlerError_ = error;
    handlerFailures_ = count;
}

}  // namespace win32
