// The user-mode side of one simulated machine: the processes of the
// machine's programs, the object namespace they share (the "Global\" names
// and one local namespace per session), the service control manager, the
// window manager with its device notifications, and the event-log sources.
// A program's Win32 calls find their process through the calling thread:
// a thread the process started, or an outside thread inside a
// Process::Scope.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/process.h"
#include "platform/kernel/object.h"
#include "platform/win32/objects.h"
#include "platform/win32/types.h"

namespace sim {
class Machine;
}

namespace win32 {

class ServiceManager;
class WindowManager;
class Shell;
class DriverStore;

struct ProcessOptions {
    // What GetModuleFileName reports, and how the service manager finds a
    // program by its image path.
    std::string imagePath = "C:\\Windows\\System32\\app.exe";
    // 0 is the services' session, whose local namespace is the global one.
    DWORD sessionId = 1;
    // HKEY_CURRENT_USER.
    std::string userKey = "\\REGISTRY\\USER\\S-1-5-21-1001";
    std::vector<std::string> arguments;  // argv[1...]
};

class Process {
public:
    Process(System& system, std::string name, ProcessOptions options = {});
    // Waits for the process's threads to end, then closes its handles.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    System& system() const { return system_; }
    app::Process& io() { return io_; }
    const std::string& name() const { return name_; }
    const ProcessOptions& options() const { return options_; }

    // The process of the calling thread; null outside any.
    static Process* current();
    // The thread object of the calling thread when the process started it.
    static ThreadObject* currentThread();
    // Makes an outside thread (a test's, the lab's) act for the process.
    class Scope {
    public:
        explicit Scope(Process& process);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Process* previous_;
    };

    // ---- Handles ------------------------------------------------------------
    // Takes a new reference to `object`.
    HANDLE insert(km::Object* object);
    template <typename T>
    km::ObjectRef<T> reference(HANDLE handle) const {
        km::ObjectRef<km::Object> ref = lookup(handle);
        T* typed = dynamic_cast<T*>(ref.get());
        return typed ? km::ObjectRef<T>::share(typed) : km::ObjectRef<T>{};
    }
    // False for a handle this process does not hold.
    bool close(HANDLE handle);
    std::size_t openHandles() const;

    void* mapView(MappingObject& mapping);
    bool unmapView(const void* view);
    std::size_t openViews() const;

    // ---- Threads ------------------------------------------------------------
    // Starts a thread of the process; the handle (when asked for) holds the
    // thread object, which is signalled when the body returns.
    HANDLE startThread(std::string name, std::function<DWORD()> body);
    // Waits (on the machine's clock) until every thread of the process ended.
    void joinThreads();

    // ---- Console ------------------------------------------------------------
    using ConsoleHandler = BOOL (*)(DWORD controlType);
    bool addConsoleHandler(ConsoleHandler handler, bool add);
    // Ctrl+C and the like, delivered on a new thread of the process, newest
    // handler first until one takes it; returns whether one did.
    bool sendConsoleControl(DWORD controlType);
    // What the console printed.
    void print(const std::string& text);
    std::string console() const;

    // The service name the service manager started this process for.
    std::optional<std::string> launchedForService;

private:
    km::ObjectRef<km::Object> lookup(HANDLE handle) const;
    void forgetOpener(km::Object* object);

    System& system_;
    const std::string name_;
    const ProcessOptions options_;
    app::Process io_;

    mutable std::mutex mutex_;
    std::map<std::uintptr_t, km::ObjectRef<km::Object>> handles_;
    std::uintptr_t nextHandle_ = 0x100004;
    std::map<const void*, km::ObjectRef<MappingObject>> views_;
    std::vector<km::ObjectRef<ThreadObject>> threads_;
    std::vector<ConsoleHandler> consoleHandlers_;
    std::string console_;
};

class System {
public:
    explicit System(sim::Machine& machine);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    sim::Machine& machine() { return machine_; }
    // The system of the calling thread's process; std::logic_error outside one.
    static System& current();

    // ---- Object namespace --------------------------------------------------
    // While set, a name under "Global\" is refused (ERROR_ACCESS_DENIED), as
    // for a process without the right to create global objects.
    void setGlobalNamespaceRefused(bool refused) { globalRefused_ = refused; }
    // The namespace key of `name` for a process of `session`; empty with
    // `refused` set when the name may not be created.
    std::string namespaceKey(const std::string& name, DWORD session, bool& refused) const;
    // The object named `key`, with a new reference; null when none.
    km::ObjectRef<km::Object> findNamed(const std::string& key);
    // The object named `key` (with a new reference), made by `make` and
    // entered when there is none; `existed` tells which. The namespace holds
    // the object while it has openers.
    km::ObjectRef<km::Object> findOrCreate(const std::string& key, const std::function<km::Object*()>& make,
                                           bool& existed);
    void addOpener(NamedEntry& entry);
    void removeOpener(NamedEntry& entry);
    std::vector<std::string> names() const;

    // ---- Facilities ----------------------------------------------------------
    ServiceManager& services() { return *services_; }
    WindowManager& windows() { return *windows_; }
    Shell& shell() { return *shell_; }
    DriverStore& driverStore() { return *driverStore_; }

    // The next call of `call` ("CreateEventA", "CreateTimerQueue", ...) after
    // `skip` successful ones fails with `error`, without doing anything.
    void injectFailure(std::string call, DWORD error, unsigned skip = 0);
    // The injected error for this call of `call`, if any (consumed).
    std::optional<DWORD> takeInjectedFailure(const char* call);
    void clearInjectedFailures();

    // Event-log sources: while refused, RegisterEventSource fails.
    void setEventSourcesRefused(bool refused) { eventSourcesRefused_ = refused; }
    bool eventSourcesRefused() const { return eventSourcesRefused_; }

private:
    sim::Machine& machine_;
    std::atomic<bool> globalRefused_{false};
    std::atomic<bool> eventSourcesRefused_{false};
    mutable std::mutex namesMutex_;
    std::map<std::string, km::Object*> names_;  // each holds one reference
    std::mutex failuresMutex_;
    struct Injected {
        std::string call;
        DWORD error;
        unsigned skip;
    };
    std::vector<Injected> failures_;
    std::unique_ptr<ServiceManager> services_;
    std::unique_ptr<WindowManager> windows_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<DriverStore> driverStore_;
};

}  // namespace win32
