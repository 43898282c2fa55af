/*
 * Keeps the per-process state behind the Win32 calls and the object namespace shared by all
 * processes of a machine. A Process owns a handle table and a view table, each entry holding an
 * ObjectRef, plus the list of its started threads. Those threads set the thread-local current
 * process and thread on entry, which is how Process::current and currentThread find them. Named
 * objects live in System's names_ map, which holds one reference each. Every handle or view of a
 * named entry counts as an opener, and removing the last opener drops the name and that reference.
 * System also holds the injected-failure list that the Win32 calls consume.
 */
#include "platform/win32/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/kernel/dispatcher.h"
#include "platform/machine/machine.h"
#include "platform/win32/debug_heap_api.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/locale_api.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/window_manager.h"

namespace win32 {
namespace {

// Set by a started thread's entry hook or by Scope; null on other host threads.
thread_local Process* tCurrentProcess = nullptr;
thread_local ThreadObject* tCurrentThread = nullptr;

// Each char is passed to toupper as unsigned char, so bytes above 127 are never passed as negative
// values.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    std::string p(prefix);
    return text.size() >= p.size() && upper(text.substr(0, p.size())) == upper(p);
}

}  // namespace

// ---- Process -------------------------------------------------------------

Process::Process(System& system, std::string name, ProcessOptions options)
    : system_(system), name_(std::move(name)), options_(std::move(options)), io_(system.machine().kernel(), name_) {}

// Threads are joined only while the scheduler has not failed. A MachineFailure raised during the
// join is swallowed so destruction continues.
Process::~Process() {
    if (!system_.machine().scheduler().failed()) {
        try {
            joinThreads();
        } catch (const sim::MachineFailure&) {
            // Recorded by the machine.
        }
    }
    // The tables are swapped out under the lock and released after it, so forgetOpener and the
    // ObjectRef releases run without mutex_ held.
    std::map<std::uintptr_t, km::ObjectRef<km::Object>> handles;
    std::map<const void*, km::ObjectRef<MappingObject>> views;
    {
        std::lock_guard lk(mutex_);
        handles.swap(handles_);
        views.swap(views_);
        threads_.clear();
    }
    // Each remaining handle and view gives up its opener count, which may remove a named object
    // from the namespace.
    for (auto& [value, object] : handles) forgetOpener(object.get());
    for (auto& [view, mapping] : views) forgetOpener(mapping.get());
}

Process* Process::current() { return tCurrentProcess; }
ThreadObject* Process::currentThread() { return tCurrentThread; }

// Scopes nest: the destructor restores whatever process was current before.
Process::Scope::Scope(Process& process) : previous_(tCurrentProcess) { tCurrentProcess = &process; }
Process::Scope::~Scope() { tCurrentProcess = previous_; }

HANDLE Process::insert(km::Object* object) {
    // Only named entries with a key count openers; unnamed objects (empty key) are only
    // referenced.
    if (auto* named = dynamic_cast<NamedEntry*>(object); named != nullptr && !named->key.empty()) {
        system_.addOpener(*named);
    }
    std::lock_guard lk(mutex_);
    std::uintptr_t value = nextHandle_;
    // Handles step by 4 from 0x100004: 0x100004, 0x100008, 0x10000C, and so on. nextHandle_ only
    // grows, so a closed value is not handed out again by this process.
    nextHandle_ += 4;
    handles_.emplace(value, km::ObjectRef<km::Object>::share(object));
    return reinterpret_cast<HANDLE>(value);
}

km::ObjectRef<km::Object> Process::lookup(HANDLE handle) const {
    std::lock_guard lk(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles_.end() ? km::ObjectRef<km::Object>{} : it->second;
}

void Process::forgetOpener(km::Object* object) {
    if (auto* named = dynamic_cast<NamedEntry*>(object); named != nullptr && !named->key.empty()) {
        system_.removeOpener(*named);
    }
}

// The reference is moved out under the lock, then released together with the opener count outside
// mutex_.
bool Process::close(HANDLE handle) {
    km::ObjectRef<km::Object> object;
    {
        std::lock_guard lk(mutex_);
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles_.end()) return false;
        object = std::move(it->second);
        handles_.erase(it);
    }
    forgetOpener(object.get());
    return true;
}

std::size_t Process::openHandles() const {
    std::lock_guard lk(mutex_);
    return handles_.size();
}

void* Process::mapView(MappingObject& mapping) {
    // For a named mapping, the view counts as an opener just like a handle does, so the name
    // survives CloseHandle while the view stays mapped.
    if (!mapping.key.empty()) system_.addOpener(mapping);
    std::lock_guard lk(mutex_);
    // One view per mapping at a time is what the programs here use; a second
    // view of the same mapping shares the address and is counted once.
    void* view = mapping.bytes();
    if (views_.count(view) != 0) return view;
    views_.emplace(view, km::ObjectRef<MappingObject>::share(&mapping));
    return view;
}

bool Process::unmapView(const void* view) {
    km::ObjectRef<MappingObject> mapping;
    {
        std::lock_guard lk(mutex_);
        auto it = views_.find(view);
        if (it == views_.end()) return false;
        mapping = std::move(it->second);
        views_.erase(it);
    }
    forgetOpener(mapping.get());
    return true;
}

std::size_t Process::openViews() const {
    std::lock_guard lk(mutex_);
    return views_.size();
}

HANDLE Process::startThread(std::string name, std::function<DWORD()> body) {
    sim::Scheduler& scheduler = system_.machine().scheduler();
    auto* thread = new ThreadObject(name, this);  // this reference belongs to the running thread
    // The handle takes a second reference, and threads_ takes a third so that joinThreads can wait
    // on the thread.
    HANDLE handle = insert(thread);
    {
        std::lock_guard lk(mutex_);
        threads_.push_back(km::ObjectRef<ThreadObject>::share(thread));
    }
    // The body stores its return value as the exit code. The hook called with the scheduler lock
    // abandons mutexes still owned by the thread, marks it finished, and drops the running
    // thread's reference. The hook given the participant binds that participant and the
    // thread-local current process and thread.
    scheduler.spawn(
        fmt::format("{}: {}", name_, name),
        [thread, body = std::move(body)] { thread->setExitCode(body()); },
        [thread](sim::Scheduler::Lock& lock) {
            if (thread->participant != nullptr) MutexObject::abandonAllOwnedBy(lock, thread->participant);
            thread->finish(lock);
            thread->dereference();
        },
        [this, thread](sim::Participant& participant) {
            thread->participant = &participant;
            tCurrentProcess = this;
            tCurrentThread = thread;
        });
    return handle;
}

// Re-scans after each wait, so threads started during the join are waited for too. mutex_ is taken
// before the scheduler lock here, and the loop returns once no unended thread remains.
void Process::joinThreads() {
    for (;;) {
        km::ObjectRef<ThreadObject> next;
        {
            std::lock_guard lk(mutex_);
            auto schedulerLock = system_.machine().scheduler().lock();
            // Threads that ended are dropped from the list.
            std::erase_if(threads_, [](const km::ObjectRef<ThreadObject>& t) { return t->ended(); });
            if (!threads_.empty()) next = threads_.front();
        }
        if (!next) return;
        km::DispatcherObject* object = next.get();
        // Waits on the front thread only, with no timeout; next keeps that thread alive in the
        // meantime.
        km::waitForObjects(1, &object, WaitAny, nullptr, "joinThreads");
    }
}

bool Process::addConsoleHandler(ConsoleHandler handler, bool add) {
    std::lock_guard lk(mutex_);
    if (add) {
        consoleHandlers_.push_back(handler);
        return true;
    }
    auto it = std::find(consoleHandlers_.begin(), consoleHandlers_.end(), handler);
    if (it == consoleHandlers_.end()) return false;
    consoleHandlers_.erase(it);
    return true;
}

// Handlers are copied newest first, then run on a new thread of this process. The caller blocks
// until that thread ends and then closes its handle. handled is shared so the result outlives the
// thread's lambda.
bool Process::sendConsoleControl(DWORD controlType) {
    std::vector<ConsoleHandler> handlers;
    {
        std::lock_guard lk(mutex_);
        handlers.assign(consoleHandlers_.rbegin(), consoleHandlers_.rend());
    }
    auto handled = std::make_shared<std::atomic<bool>>(false);
    HANDLE thread = startThread("console control", [handlers, controlType, handled]() -> DWORD {
        for (ConsoleHandler handler : handlers) {
            if (handler(controlType)) {
                handled->store(true);
                break;
            }
        }
        return 0;
    });
    km::ObjectRef<ThreadObject> object = reference<ThreadObject>(thread);
    km::DispatcherObject* waitable = object.get();
    km::waitForObjects(1, &waitable, WaitAny, nullptr, "sendConsoleControl");
    close(thread);
    return handled->load();
}

void Process::print(const std::string& text) {
    std::lock_guard lk(mutex_);
    console_ += text;
}

std::string Process::console() const {
    std::lock_guard lk(mutex_);
    return console_;
}

// ---- System --------------------------------------------------------------

System::System(sim::Machine& machine)
    : machine_(machine),
      services_(std::make_unique<ServiceManager>(*this)),
      windows_(std::make_unique<WindowManager>(*this)),
      shell_(std::make_unique<Shell>(*this)),
      driverStore_(std::make_unique<DriverStore>(*this)) {}

System::~System() {
    // Programs started through the shell end before the services they may
    // talk to go.
    shell_.reset();
    forgetUserUILanguage(*this);
    forgetDebugOutput(*this);
    // Running services still use the windows and the manager as they stop.
    if (!machine_.scheduler().failed()) {
        try {
            services_->stopAll();
        } catch (const sim::MachineFailure&) {
            // Recorded by the machine.
        }
    }
    services_.reset();
    windows_.reset();
    std::lock_guard lk(namesMutex_);
    // Releases the reference each remaining name holds, whether or not it still has openers.
    for (auto& [key, object] : names_) object->dereference();
    names_.clear();
}

System& System::current() {
    Process* process = Process::current();
    if (process == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return process->system();
}

// Examples: "global\Ready" gives \BaseNamedObjects\READY. "Local\Ready" in session 2 gives
// \Sessions\2\BaseNamedObjects\READY. A plain "Ready" in session 0 gives \BaseNamedObjects\READY.
std::string System::namespaceKey(const std::string& name, DWORD session, bool& refused) const {
    refused = false;
    if (startsWithNoCase(name, "Global\\")) {
        if (globalRefused_) {
            refused = true;
            return {};
        }
        return "\\BaseNamedObjects\\" + upper(name.substr(7));
    }
    std::string rest = startsWithNoCase(name, "Local\\") ? name.substr(6) : name;
    // Session 0's local namespace is the global one.
    if (session == 0) return "\\BaseNamedObjects\\" + upper(rest);
    return fmt::format("\\Sessions\\{}\\BaseNamedObjects\\{}", session, upper(rest));
}

km::ObjectRef<km::Object> System::findNamed(const std::string& key) {
    std::lock_guard lk(namesMutex_);
    auto it = names_.find(key);
    return it == names_.end() ? km::ObjectRef<km::Object>{} : km::ObjectRef<km::Object>::share(it->second);
}

km::ObjectRef<km::Object> System::findOrCreate(const std::string& key, const std::function<km::Object*()>& make,
                                               bool& existed) {
    std::lock_guard lk(namesMutex_);
    auto it = names_.find(key);
    existed = it != names_.end();
    if (existed) return km::ObjectRef<km::Object>::share(it->second);
    km::Object* object = make();  // the namespace's reference
    // make must return an object that is also a NamedEntry, since the cast result is written
    // through directly.
    auto* entry = dynamic_cast<NamedEntry*>(object);
    entry->system = this;
    entry->key = key;
    names_[key] = object;
    // The caller gets its own reference on top of the one the namespace holds.
    return km::ObjectRef<km::Object>::share(object);
}

void System::addOpener(NamedEntry& entry) {
    std::lock_guard lk(namesMutex_);
    ++entry.openers;
}

// When the last opener goes, the name is erased only if it still maps to this same entry. Its
// reference is dropped after namesMutex_ is released.
void System::removeOpener(NamedEntry& entry) {
    km::Object* drop = nullptr;
    {
        std::lock_guard lk(namesMutex_);
        if (--entry.openers > 0) return;
        auto it = names_.find(entry.key);
        if (it != names_.end() && dynamic_cast<NamedEntry*>(it->second) == &entry) {
            drop = it->second;
            names_.erase(it);
        }
    }
    if (drop) drop->dereference();
}

void System::injectFailure(std::string call, DWORD error, unsigned skip) {
    std::lock_guard lk(failuresMutex_);
    failures_.push_back(Injected{std::move(call), error, skip});
}

// The first entry for the call wins, and while its skip is above zero each call only counts it
// down. Example: skip 2 lets two calls through, then fails the third and removes the entry.
std::optional<DWORD> System::takeInjectedFailure(const char* call) {
    std::lock_guard lk(failuresMutex_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->call != call) continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        DWORD error = it->error;
        failures_.erase(it);
        return error;
    }
    return std::nullopt;
}

void System::clearInjectedFailures() {
    std::lock_guard lk(failuresMutex_);
    failures_.clear();
}

// Keys come out in the map's sorted order.
std::vector<std::string> System::names() const {
    std::lock_guard lk(namesMutex_);
    std::vector<std::string> out;
    for (auto& [key, object] : names_) out.push_back(key);
    return out;
}

}  // namespace win32
