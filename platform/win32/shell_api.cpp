/*
 * Records program starts and runs the registered programs behind them, and implements the shell
 * and session calls on top of that. Shell::launch appends a LaunchRecord under mutex_, looks the
 * program up through ServiceManager::program, and spawns a scheduler task. That task builds a
 * Process, runs the program, joins its threads, stores the exit code in the record by its index
 * and sets the launch's Running event. waitForPrograms and the destructor wait on those events.
 * ShellExecuteA and ShellExecuteW go through shellExecute, which answers a configured failure code
 * or a web address without starting anything, and CreateProcessAsUserA launches into the console
 * session.
 */
#include "platform/win32/shell_api.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/app/win32_error.h"
#include "platform/core/unicode.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/machine/machine.h"
#include "platform/win32/command_line.h"
#include "platform/win32/objects.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace win32 {

namespace {
constexpr DWORD ERROR_NO_TOKEN = 1008;
}  // namespace

// Shared by the spawned task and running_, so the event outlives whichever of them finishes first.
struct Shell::Running {
    km::Event ended;
};

Shell::Shell(System& system) : system_(system) {}

Shell::~Shell() {
    // No wait is attempted once the scheduler has failed; otherwise every started program is
    // waited for.
    if (system_.machine().scheduler().failed()) return;
    try {
        waitForPrograms();
    } catch (const sim::MachineFailure&) {
        // Recorded by the machine.
    }
}

std::vector<LaunchRecord> Shell::launches() const {
    std::lock_guard lk(mutex_);
    return launches_;
}

void Shell::waitForPrograms() {
    std::vector<std::shared_ptr<Running>> running;
    {
        std::lock_guard lk(mutex_);
        // The list is copied under the lock and the waits happen without it, because the finishing
        // tasks need mutex_ to store their exit codes.
        running = running_;
    }
    for (const auto& each : running) {
        km::DispatcherObject* object = &each->ended;
        // A notification event stays set, so the wait for a program that has already ended returns
        // at once, and the order of the waits does not matter.
        km::waitForObjects(1, &object, WaitAny, nullptr, "program end");
    }
}

void Shell::setConsoleUser(bool loggedOn) {
    std::lock_guard lk(mutex_);
    consoleUser_ = loggedOn;
}

bool Shell::consoleUser() const {
    std::lock_guard lk(mutex_);
    return consoleUser_;
}

void Shell::setShellExecuteFailure(int code) {
    std::lock_guard lk(mutex_);
    shellExecuteFailure_ = code;
}

int Shell::shellExecuteFailure() const {
    std::lock_guard lk(mutex_);
    return shellExecuteFailure_;
}

void Shell::recordOnly(LaunchRecord record) {
    record.time = system_.machine().now();
    // Marked as not started whatever the caller put in the record.
    record.started = false;
    std::lock_guard lk(mutex_);
    launches_.push_back(std::move(record));
}

bool Shell::launch(LaunchRecord record, std::vector<std::string> arguments) {
    record.time = system_.machine().now();
    std::optional<ProgramMain> main = system_.services().program(record.file);
    record.started = main.has_value();
    // The record's position in launches_, where the task later writes the exit code; launches_
    // only grows, so the position stays valid.
    std::size_t index;
    auto running = std::make_shared<Running>();
    running->ended.initialise(NotificationEvent, false);
    running->ended.setDebugName("program ended");
    {
        std::lock_guard lk(mutex_);
        index = launches_.size();
        launches_.push_back(record);
        // Only programs that will actually run are tracked, so waitForPrograms never waits on an
        // event that no task sets.
        if (main) running_.push_back(running);
    }
    if (!main) return false;
    ProcessOptions options;
    options.imagePath = record.file;
    options.sessionId = record.sessionId;
    // The process options leave out argv[0], while main receives the full list: {"C:\\a.exe",
    // "-x"} gives options.arguments {"-x"}.
    if (arguments.size() > 1) options.arguments.assign(arguments.begin() + 1, arguments.end());
    system_.machine().scheduler().spawn(
        fmt::format("process {}", record.file), [this, running, index, main = *main, options, arguments] {
            int exitCode;
            {
                // The process is scoped to this block, so it is destroyed after joinThreads and
                // before the exit code is published and `ended` is set.
                Process process(system_, options.imagePath, options);
                {
                    Process::Scope scope(process);
                    exitCode = main(process, arguments);
                }
                // Waits for the program's other threads, so the exit code is stored only after all
                // of them have ended.
                process.joinThreads();
            }
            {
                std::lock_guard lk(mutex_);
                launches_[index].exitCode = exitCode;
            }
            running->ended.set();
        });
    return true;
}

}  // namespace win32

namespace {

// The process on whose behalf an API call runs; a call made outside any process throws
// std::logic_error.
win32::Process& caller() {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a process call outside any process");
    return *process;
}

}  // namespace

namespace {

bool isWebAddress(const std::string& file) {
    auto startsWith = [&](std::string_view prefix) {
        if (file.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(file[i])) != prefix[i]) return false;
        }
        return true;
    };
    return startsWith("http:") || startsWith("https:");
}

HINSTANCE shellExecute(win32::LaunchRecord record) {
    win32::Process& process = caller();
    win32::Shell& shell = process.system().shell();
    // A program started through the shell runs in the caller's session.
    record.sessionId = process.options().sessionId;
    // A configured failure code is returned as the HINSTANCE value; the call is still recorded,
    // with started false.
    if (int failure = shell.shellExecuteFailure(); failure != 0) {
        shell.recordOnly(record);
        return reinterpret_cast<HINSTANCE>(std::intptr_t(failure));
    }
    if (isWebAddress(record.file)) {
        shell.recordOnly(record);  // the browser's business
        return reinterpret_cast<HINSTANCE>(std::intptr_t(42));
    }
    // The program's command line is its quoted path and the parameters.
    std::vector<std::string> arguments{record.file};
    // The file becomes argv[0] and the split parameters follow: file "a.exe" with parameters `x "y
    // z"` gives {"a.exe", "x", "y z"}.
    for (std::string& each : win32::splitCommandLine(record.parameters)) arguments.push_back(std::move(each));
    // When no program is registered under the file, the call answers SE_ERR_FNF.
    if (!shell.launch(record, std::move(arguments))) return reinterpret_cast<HINSTANCE>(std::intptr_t(SE_ERR_FNF));
    return reinterpret_cast<HINSTANCE>(std::intptr_t(42));
}

// A null text becomes empty, matching the null checks in ShellExecuteA.
std::string narrow(const WCHAR* text) { return text ? core::toUtf8(std::u16string_view(text)) : std::string(); }

}  // namespace

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show) {
    win32::LaunchRecord record;
    record.api = "ShellExecuteA";
    record.verb = verb ? verb : "";
    record.file = file ? file : "";
    record.parameters = parameters ? parameters : "";
    record.directory = directory ? directory : "";
    record.show = show;
    return shellExecute(std::move(record));
}

HINSTANCE ShellExecuteW(HWND, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters, const WCHAR* directory,
                        int show) {
    win32::LaunchRecord record;
    record.api = "ShellExecuteW";
    record.verb = narrow(verb);
    record.file = narrow(file);
    record.parameters = narrow(parameters);
    record.directory = narrow(directory);
    record.show = show;
    return shellExecute(std::move(record));
}

namespace win32 {

std::vector<ShellCall> shellCalls(System& system) {
    std::vector<ShellCall> calls;
    for (const LaunchRecord& each : system.shell().launches()) {
        // Only the wide calls are returned, with their texts converted back from the UTF-8 stored
        // in the records.
        if (each.api != "ShellExecuteW") continue;
        calls.push_back(ShellCall{core::toUtf16(each.verb), core::toUtf16(each.file), core::toUtf16(each.parameters),
                                  core::toUtf16(each.directory), each.show});
    }
    return calls;
}

void setShellResult(System& system, std::uintptr_t result) {
    // A result of 32 or below becomes the failure code; anything above clears it to 0. For
    // example, 5 makes the next calls answer SE_ERR_ACCESSDENIED, and 42 restores normal answers.
    system.shell().setShellExecuteFailure(result <= 32 ? int(result) : 0);
}

}  // namespace win32

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The caller's declared size must cover the whole 148-byte structure.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The version the machine reports to its drivers too.
    const km::OsVersion version = caller().system().machine().kernel().osVersion();
    info->dwMajorVersion = version.major;
    info->dwMinorVersion = version.minor;
    info->dwBuildNumber = version.build;
    info->dwPlatformId = 2;
    // The service-pack text is left empty.
    info->szCSDVersion[0] = 0;
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() { return 1; }

BOOL WTSQueryUserToken(DWORD, PHANDLE token) {
    win32::Process& process = caller();
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // consoleUser_ starts true, so a token is given out unless a test has logged the user off.
    if (!process.system().shell().consoleUser()) {
        SetLastError(win32::ERROR_NO_TOKEN);
        return FALSE;
    }
    // A new notification event serves as the token; the handle inserted into the calling process
    // is what the caller receives.
    auto* object = new win32::EventObject();
    object->initialise(NotificationEvent, false);
    *token = process.insert(object);
    object->dereference();
    return TRUE;
}

BOOL CreateProcessAsUserA(HANDLE token, LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID, LPCSTR currentDirectory,
                          STARTUPINFOA*, PROCESS_INFORMATION* information) {
    win32::Process& process = caller();
    if (token == nullptr || information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::LaunchRecord record;
    record.api = "CreateProcessAsUserA";
    record.parameters = commandLine ? commandLine : "";
    // When `application` is null, the file is the command line's first word; the whole split list
    // is passed as argv in either case.
    std::vector<std::string> arguments = win32::splitCommandLine(record.parameters);
    record.file = application ? application : (arguments.empty() ? "" : arguments.front());
    record.directory = currentDirectory ? currentDirectory : "";
    record.creationFlags = creationFlags;
    // The new program runs in the console session, not in the caller's session.
    record.sessionId = WTSGetActiveConsoleSessionId();
    // An unregistered program fails with ERROR_FILE_NOT_FOUND, and no handles are created.
    if (!process.system().shell().launch(record, std::move(arguments))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The process handle and the thread handle each get their own new notification event, inserted
    // into the calling process.
    for (HANDLE* handle : {&information->hProcess, &information->hThread}) {
        auto* object = new win32::EventObject();
        object->initialise(NotificationEvent, false);
        *handle = process.insert(object);
        object->dereference();
    }
    information->dwProcessId = 4;
    information->dwThreadId = 8;
    return TRUE;
}
