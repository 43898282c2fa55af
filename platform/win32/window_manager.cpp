/*
 * Keeps a system's windows, its per-process window classes, a message queue per scheduler thread
 * and the device-notification registrations, all under one mutex. A window belongs to the thread
 * that created it: post appends to that thread's queue and sets its event. get, run by that
 * thread, takes the queued messages, lets due window timers post WM_TIMER when the queue is empty,
 * and otherwise waits on the event until the next timer is due. PnP node and interface
 * subscriptions turn device events into posted WM_DEVICECHANGE messages. Their records stay alive
 * until the receiving thread's next get, and window procedures and PnP calls run with the lock
 * released.
 */
#include "platform/win32/window_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/core/guid.h"
#include "platform/kernel/dispatcher.h"
#include "platform/machine/machine.h"
#include "platform/win32/ansi.h"
#include "platform/win32/system.h"

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    // Byte-wise ASCII case folding; the cast to unsigned char keeps std::tolower defined for bytes
    // above 127. Strings of different lengths never match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

namespace win32 {

struct WindowManager::Queue {
    struct Entry {
        MSG message{};
        // Shared, so the record an lParam points at outlives the queue entry until the message has
        // been dispatched.
        std::shared_ptr<std::vector<BYTE>> payload;
    };
    std::deque<Entry> messages;
    std::unique_ptr<km::Event> signal;
    // The record of the message being dispatched, kept until the next one.
    std::shared_ptr<std::vector<BYTE>> current;
};

struct WindowManager::Window {
    Process* process = nullptr;
    // The scheduler's current thread at creation. It names the queue the window's messages go to,
    // and only that thread's get runs the window's timers.
    const void* thread = nullptr;
    WNDPROC procedure = nullptr;
    DLGPROC dialogProcedure = nullptr;
    std::string className;
    std::string name;
    WindowState state;
    std::vector<HWND> children;
    struct Timer {
        sim::Duration period;
        sim::Time due;
    };
    // One timer per id: setting an id again replaces it.
    std::map<UINT_PTR, Timer> timers;
};

struct WindowManager::Registration {
    HWND window = nullptr;
    DWORD type = 0;
    GUID classGuid{};
    // Stays 0 while no PnP subscription belongs to the registration.
    int subscription = 0;
    Process* process = nullptr;
    // The watched handle, set only for DBT_DEVTYP_HANDLE registrations.
    HANDLE handle = nullptr;
};

namespace {

std::string classKey(const Process& process, const std::string& name) {
    // The process address plus the upper-cased name, which makes classes per process and
    // case-insensitive: "myClass" and "MYCLASS" collide in one process but not across two.
    return fmt::format("{}|{}", static_cast<const void*>(&process), upperAscii(name));
}

std::shared_ptr<std::vector<BYTE>> interfaceRecord(const GUID& classGuid, const std::string& name) {
    // The header up to dbcc_name is 28 bytes, so a 10-character link gives 28 + 11 = 39, which
    // dbcc_size reports.
    auto bytes = std::make_shared<std::vector<BYTE>>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) +
                                                     name.size() + 1);
    DEV_BROADCAST_DEVICEINTERFACE_A header{};
    header.dbcc_size = DWORD(bytes->size());
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_classguid = classGuid;
    std::memcpy(bytes->data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
    std::memcpy(bytes->data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), name.c_str(), name.size() + 1);
    return bytes;
}

}  // namespace

WindowManager::WindowManager(System& system) : system_(system) {
    // The callback holds this, so the destructor unsubscribes it before anything else.
    nodeSubscription_ = system_.machine().pnp().subscribeNodeChanges([this] { nodesChanged(); });
}

WindowManager::~WindowManager() {
    system_.machine().pnp().unsubscribeNodeChanges(nodeSubscription_);
    std::vector<int> subscriptions;
    {
        std::lock_guard lk(mutex_);
        for (auto& [handle, registration] : registrations_) {
            if (registration->subscription != 0) subscriptions.push_back(registration->subscription);
        }
        registrations_.clear();
    }
    // The PnP calls run after the lock is released; the callbacks being removed take mutex_
    // through post.
    for (int id : subscriptions) system_.machine().pnp().interfaces().unsubscribe(id);
}

WindowManager::Queue& WindowManager::queueOfLocked(const void* thread) {
    // The caller holds mutex_. Queues are made on first use and nothing in this file removes one,
    // so signal pointers taken from them stay usable after the lock is dropped.
    std::unique_ptr<Queue>& queue = queues_[thread];
    if (!queue) {
        queue = std::make_unique<Queue>();
        queue->signal = std::make_unique<km::Event>();
        // A synchronization event, initially unsignalled: each set releases one wait, and a set
        // made before the wait still wakes it.
        queue->signal->initialise(SynchronizationEvent, false);
        queue->signal->setDebugName("message queue");
    }
    return *queue;
}

ATOM WindowManager::registerClass(Process& process, const WNDCLASSEXA& windowClass, DWORD& error) {
    if (windowClass.lpszClassName == nullptr || windowClass.lpfnWndProc == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::lock_guard lk(mutex_);
    std::string key = classKey(process, windowClass.lpszClassName);
    if (classes_.count(key)) {
        error = ERROR_CLASS_ALREADY_EXISTS;
        return 0;
    }
    classes_[key] = windowClass;
    // The atom counts the classes after the insert, so the first one registered is 0xC001.
    return ATOM(0xC000 + classes_.size());
}

bool WindowManager::unregisterClass(Process& process, const std::string& name, DWORD& error) {
    std::lock_guard lk(mutex_);
    if (classes_.erase(classKey(process, name)) == 0) {
        error = ERROR_CLASS_DOES_NOT_EXIST;
        return false;
    }
    return true;
}

HWND WindowManager::createWindow(Process& process, const std::string& className, const std::string& windowName,
                                 DWORD& error) {
    std::lock_guard lk(mutex_);
    auto it = classes_.find(classKey(process, className));
    if (it == classes_.end()) {
        error = ERROR_CANNOT_FIND_WND_CLASS;
        return nullptr;
    }
    auto window = std::make_unique<Window>();
    window->process = &process;
    window->thread = sim::Scheduler::current();
    window->procedure = it->second.lpfnWndProc;
    window->className = className;
    window->name = windowName;
    // The queue exists from the start, so messages posted before the thread's first GetMessage are
    // kept.
    queueOfLocked(window->thread);
    HWND handle = reinterpret_cast<HWND>(next_);
    // Steps by 2 on the counter that notification handles also use, so a window and a notification
    // never share a handle.
    next_ += 2;
    windows_[handle] = std::move(window);
    return handle;
}

bool WindowManager::destroyWindow(HWND window) {
    std::vector<int> subscriptions;
    {
        std::lock_guard lk(mutex_);
        auto found = windows_.find(window);
        if (found == windows_.end()) return false;
        // Dialog controls go with their dialog. Messages already queued for these windows stay;
        // dispatching them later finds no window and returns 0.
        for (HWND control : found->second->children) windows_.erase(control);
        windows_.erase(found);
        // Its notifications go with it.
        for (auto it = registrations_.begin(); it != registrations_.end();) {
            if (it->second->window == window) {
                if (it->second->subscription != 0) subscriptions.push_back(it->second->subscription);
                it = registrations_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int id : subscriptions) system_.machine().pnp().interfaces().unsubscribe(id);
    return true;
}

HWND WindowManager::find(const std::string& className, const std::string& windowName) const {
    std::lock_guard lk(mutex_);
    for (auto& [handle, window] : windows_) {
        // Class names compare without case and window names exactly; an empty window name matches
        // any window.
        if (upperAscii(window->className) == upperAscii(className) &&
            (windowName.empty() || window->name == windowName)) {
            return handle;
        }
    }
    return nullptr;
}

std::size_t WindowManager::windowCount() const {
    std::lock_guard lk(mutex_);
    return windows_.size();
}

bool WindowManager::post(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                         std::shared_ptr<std::vector<BYTE>> payload) {
    km::Event* signal = nullptr;
    {
        std::lock_guard lk(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) return false;
        Queue& queue = queueOfLocked(it->second->thread);
        // With a payload, lParam becomes the address of its bytes, which the entry keeps alive.
        MSG msg{window, message, wParam, payload ? LPARAM(payload->data()) : lParam,
                DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(system_.machine().now()).count())};
        queue.messages.push_back(Queue::Entry{msg, std::move(payload)});
        signal = queue.signal.get();
        // Wakes the owning thread's GetMessage.
        signal->set();
    }
    return true;
}

void WindowManager::postQuit(int exitCode) {
    std::lock_guard lk(mutex_);
    Queue& queue = queueOfLocked(sim::Scheduler::current());
    // hwnd is null, so GetMessage takes it whatever window filter it was given.
    queue.messages.push_back(Queue::Entry{MSG{nullptr, WM_QUIT, WPARAM(exitCode), 0, 0}, nullptr});
    queue.signal->set();
}

bool WindowManager::get(MSG& message, HWND window) {
    const void* me = sim::Scheduler::current();
    for (;;) {
        km::DispatcherObject* signal = nullptr;
        std::optional<sim::Time> due;
        sim::Time now{};
        {
            std::lock_guard lk(mutex_);
            Queue& queue = queueOfLocked(me);
            // Releases the previous message's record, so an lParam from the last dispatch is
            // invalid from here on.
            queue.current.reset();
            // The first pass looks for a queued message. If there is none, due timers post theirs
            // and the second pass finds them; if both passes come up empty, due holds the next
            // timer's time, if there is one.
            for (int pass = 0; pass < 2; ++pass) {
                for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
                    // With a window filter, messages for that window and thread messages (null
                    // hwnd) are taken; the others stay queued.
                    if (window != nullptr && it->message.hwnd != window && it->message.hwnd != nullptr) continue;
                    message = it->message;
                    queue.current = std::move(it->payload);
                    queue.messages.erase(it);
                    // WM_QUIT returns false and ends the loop, though it is still copied out with
                    // its exit code.
                    return message.message != WM_QUIT;
                }
                // Nothing waiting: the timers that are due post theirs.
                now = system_.machine().now();
                due = postDueTimersLocked(me, now);
            }
            signal = queue.signal.get();
        }
        if (due) {
            LARGE_INTEGER timeout;
            // A negative timeout means a relative wait. It is held to at least one unit so a timer
            // that is already due never makes a zero wait; without timers the wait has no limit.
            timeout.QuadPart = -std::max<LONGLONG>((*due - now).count() / 100, 1);
            km::waitForObjects(1, &signal, WaitAny, &timeout, "GetMessage");
        } else {
            km::waitForObjects(1, &signal, WaitAny, nullptr, "GetMessage");
        }
    }
}

std::optional<sim::Time> WindowManager::postDueTimersLocked(const void* thread, sim::Time now) {
    std::optional<sim::Time> next;
    for (auto& [handle, w] : windows_) {
        // The caller holds mutex_ and passes its own thread, so only its windows' timers fire.
        if (w->thread != thread) continue;
        for (auto& [id, timer] : w->timers) {
            if (timer.due <= now) {
                // One WM_TIMER however many periods passed, as the platform does.
                Queue& queue = queueOfLocked(thread);
                // For example, with period 100, due 1000 and now 1350, one WM_TIMER goes out and
                // the loop below moves due to 1400.
                MSG msg{handle, WM_TIMER, WPARAM(id), 0,
                        DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())};
                queue.messages.push_back(Queue::Entry{msg, nullptr});
                while (timer.due <= now) timer.due += timer.period;
            }
            // The earliest due time over all of this thread's timers after advancing, or none when
            // it has no timers.
            if (!next || timer.due < *next) next = timer.due;
        }
    }
    return next;
}

LRESULT WindowManager::dispatch(const MSG& message) { return send(message.hwnd, message.message, message.wParam, message.lParam); }

HDEVNOTIFY WindowManager::registerNotification(HWND window, const void* filter, DWORD& error) {
    if (filter == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    DEV_BROADCAST_HDR header;
    // The header is read first to pick the record type, so the filter must hold at least its 12
    // bytes.
    std::memcpy(&header, filter, sizeof header);
    auto registration = std::make_unique<Registration>();
    registration->window = window;
    registration->type = header.dbch_devicetype;
    Registration* raw = registration.get();
    HDEVNOTIFY handle = nullptr;
    {
        std::lock_guard lk(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) {
            error = ERROR_INVALID_WINDOW_HANDLE;
            return nullptr;
        }
        registration->process = it->second->process;
        if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
            header.dbch_size >= offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
            DEV_BROADCAST_DEVICEINTERFACE_A record;
            std::memcpy(&record, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
            registration->classGuid = record.dbcc_classguid;
        } else if (header.dbch_devicetype == DBT_DEVTYP_HANDLE && header.dbch_size >= 2 * sizeof(void*) + 12) {
            DEV_BROADCAST_HANDLE record;
            std::memcpy(&record, filter, offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify));
            registration->handle = record.dbch_handle;
        } else {
            // Any other type, or a size too small for its record, is refused.
            error = ERROR_INVALID_DATA;
            return nullptr;
        }
        handle = reinterpret_cast<HDEVNOTIFY>(next_);
        next_ += 2;
        registrations_[handle] = std::move(registration);
    }
    int id = 0;
    if (raw->type == DBT_DEVTYP_DEVICEINTERFACE) {
        const GUID guid = raw->classGuid;
        id = system_.machine().pnp().interfaces().subscribe(
            guid,
            [this, window, guid](const pnp::InterfaceChange& change) {
                // Each arrival or removal of an interface of that class posts a record carrying
                // its user-mode link.
                bool arrival = change.kind == pnp::InterfaceChange::Kind::Arrival;
                post(window, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0,
                     interfaceRecord(guid, change.interface.userLink));
            },
            false);
    } else if (raw->type == DBT_DEVTYP_HANDLE && raw->process != nullptr) {
        // A handle opened on a device interface hears of that interface's
        // removal.
        Process* process = raw->process;
        const HANDLE watched = raw->handle;
        std::optional<std::string> path = process->io().openedPath(watched);
        std::optional<GUID> guid;
        if (path) {
            // The class GUID is parsed from the last '{' of the path the handle was opened on.
            // Without a path or a GUID no subscription is made, yet the handle is still returned
            // and the registration never hears anything.
            size_t brace = path->rfind('{');
            if (brace != std::string::npos) guid = core::parseGuid(std::string_view(*path).substr(brace));
        }
        if (guid) {
            id = system_.machine().pnp().interfaces().subscribe(
                *guid,
                [this, process, watched, path = *path](const pnp::InterfaceChange& change) {
                    if (change.kind == pnp::InterfaceChange::Kind::Removal &&
                        sameIgnoringCase(change.interface.userLink, path)) {
                        handleRemoved(*process, watched);
                    }
                },
                false);
        }
    }
    // The subscription is made outside the lock, so it is attached only if the registration is
    // still there.
    if (id != 0) {
        std::lock_guard lk(mutex_);
        auto it = registrations_.find(handle);
        if (it != registrations_.end()) {
            it->second->subscription = id;
            return handle;
        }
        // Unregistered meanwhile (its window destroyed).
        system_.machine().pnp().interfaces().unsubscribe(id);
    }
    return handle;
}

bool WindowManager::unregisterNotification(HDEVNOTIFY handle) {
    int subscription = 0;
    {
        std::lock_guard lk(mutex_);
        auto it = registrations_.find(handle);
        // Returns false for a handle never issued or already unregistered.
        if (it == registrations_.end()) return false;
        subscription = it->second->subscription;
        registrations_.erase(it);
    }
    if (subscription != 0) system_.machine().pnp().interfaces().unsubscribe(subscription);
    return true;
}

std::size_t WindowManager::notificationCount() const {
    std::lock_guard lk(mutex_);
    return registrations_.size();
}

void WindowManager::handleRemoved(Process& process, HANDLE handle) {
    std::vector<std::pair<HWND, HDEVNOTIFY>> targets;
    {
        std::lock_guard lk(mutex_);
        // Every handle registration on that process and handle hears it. Targets are gathered
        // under the lock and posted after it, since post takes the lock itself.
        for (auto& [notify, registration] : registrations_) {
            if (registration->type == DBT_DEVTYP_HANDLE && registration->process == &process &&
                registration->handle == handle) {
                targets.emplace_back(registration->window, notify);
            }
        }
    }
    for (auto& [window, notify] : targets) {
        auto bytes = std::make_shared<std::vector<BYTE>>(sizeof(DEV_BROADCAST_HANDLE));
        DEV_BROADCAST_HANDLE record{};
        // The full struct size, 56 on a 64-bit layout, which the programs check to tell handle
        // records apart.
        record.dbch_size = DWORD(sizeof record);
        record.dbch_devicetype = DBT_DEVTYP_HANDLE;
        record.dbch_handle = handle;
        record.dbch_hdevnotify = notify;
        std::memcpy(bytes->data(), &record, sizeof record);
        post(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0, bytes);
    }
}

HWND WindowManager::createDialog(Process& process, const DialogTemplate& dialog, HWND parent, DLGPROC procedure) {
    std::lock_guard lk(mutex_);
    // Handles for the dialog and each control come from the shared counter under the lock. Every
    // control shares the dialog's thread and names the dialog as its parent.
    auto make = [&](HWND owner) {
        auto window = std::make_unique<Window>();
        window->process = &process;
        window->thread = sim::Scheduler::current();
        window->state.parent = owner;
        HWND handle = reinterpret_cast<HWND>(next_);
        next_ += 2;
        return std::make_pair(handle, std::move(window));
    };
    auto [handle, window] = make(parent);
    window->dialogProcedure = procedure;
    // Dialogs go by this class name, and their messages go to the dialog procedure rather than a
    // window procedure (see send).
    window->className = "#32770";
    window->state.dialog = true;
    window->state.rect = RECT{0, 0, dialog.width, dialog.height};
    queueOfLocked(window->thread);
    for (const DialogItem& item : dialog.items) {
        auto [controlHandle, control] = make(handle);
        control->className = "control";
        control->state.id = item.id;
        control->state.kind = item.kind;
        control->state.rect = item.rect;
        control->state.text = item.text;
        control->state.visible = item.visible;
        window->children.push_back(controlHandle);
        windows_[controlHandle] = std::move(control);
    }
    // Controls are inserted before the dialog, all under one lock, so no other thread sees one
    // without the other.
    windows_[handle] = std::move(window);
    return handle;
}

std::optional<WindowManager::WindowState> WindowManager::state(HWND window) const {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    // This returns a copy; changes go through update.
    return it->second->state;
}

bool WindowManager::update(HWND window, const std::function<void(WindowState&)>& change) {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    // The change runs while mutex_ is held.
    change(it->second->state);
    return true;
}

std::vector<HWND> WindowManager::children(HWND dialog) const {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(dialog);
    return it == windows_.end() ? std::vector<HWND>{} : it->second->children;
}

HWND WindowManager::child(HWND dialog, int id) const {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(dialog);
    if (it == windows_.end()) return nullptr;
    for (HWND control : it->second->children) {
        auto c = windows_.find(control);
        // Returns the first control with that id; a duplicate id hides the later controls.
        if (c != windows_.end() && c->second->state.id == id) return control;
    }
    return nullptr;
}

LRESULT WindowManager::send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    DLGPROC dialogProcedure = nullptr;
    {
        std::lock_guard lk(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) return 0;
        WindowState& s = it->second->state;
        // The manager keeps the check state and answers these two messages without calling any
        // procedure; BM_SETCHECK stores wParam as given.
        if (message == BM_GETCHECK) return LRESULT(s.check);
        if (message == BM_SETCHECK) {
            s.check = wParam;
            return 0;
        }
        procedure = it->second->procedure;
        dialogProcedure = it->second->dialogProcedure;
    }
    // Procedures run after the lock is released, so they may call the manager again. A dialog
    // procedure takes precedence, and a window with neither returns 0.
    if (dialogProcedure != nullptr) return dialogProcedure(window, message, wParam, lParam);
    return procedure != nullptr ? procedure(window, message, wParam, lParam) : 0;
}

bool WindowManager::setTimer(HWND window, UINT_PTR id, UINT periodMs) {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    // The period is at least 10 ms, so 0 or 5 runs every 10 ms. The first tick is one period from
    // now, and setting an existing id restarts its timer.
    sim::Duration period = std::chrono::milliseconds(std::max<UINT>(periodMs, 10));
    it->second->timers[id] = Window::Timer{period, system_.machine().now() + period};
    return true;
}

bool WindowManager::killTimer(HWND window, UINT_PTR id) {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(window);
    // Returns false for an unknown window or for an id with no timer.
    return it != windows_.end() && it->second->timers.erase(id) != 0;
}

std::size_t WindowManager::timerCount(HWND window) const {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second->timers.size();
}

std::size_t WindowManager::queuedMessages() const {
    std::lock_guard lk(mutex_);
    std::size_t total = 0;
    // Summed over every thread's queue.
    for (auto& [thread, queue] : queues_) total += queue->messages.size();
    return total;
}

void WindowManager::nodesChanged() {
    std::vector<HWND> all;
    {
        std::lock_guard lk(mutex_);
        for (auto& [handle, window] : windows_) all.push_back(handle);
    }
    // Handles are collected first and posted outside the lock, since post takes it. Dialog
    // controls are windows too, so each one gets DBT_DEVNODES_CHANGED.
    for (HWND window : all) post(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
}

}  // namespace win32
