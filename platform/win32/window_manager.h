// The machine's windows: classes per process, windows per thread, a message
// queue per thread (waits go through the machine's scheduler), and the
// device-notification registrations that turn Plug and Play events into
// WM_DEVICECHANGE messages. Device notifications are posted, with their
// broadcast record kept alive until the message has been dispatched.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/sim/time.h"
#include "platform/win32/dialog_api.h"
#include "platform/win32/window_api.h"

namespace win32 {

class Process;
class System;

class WindowManager {
public:
    explicit WindowManager(System& system);
    ~WindowManager();

    ATOM registerClass(Process& process, const WNDCLASSEXA& windowClass, DWORD& error);
    bool unregisterClass(Process& process, const std::string& name, DWORD& error);
    HWND createWindow(Process& process, const std::string& className, const std::string& windowName, DWORD& error);
    bool destroyWindow(HWND window);
    HWND find(const std::string& className, const std::string& windowName) const;
    std::size_t windowCount() const;

    bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
              std::shared_ptr<std::vector<BYTE>> payload = {});
    void postQuit(int exitCode);
    // The calling thread's next message for `window` (any when null); false
    // for WM_QUIT.
    bool get(MSG& message, HWND window);
    LRESULT dispatch(const MSG& message);

    HDEVNOTIFY registerNotification(HWND window, const void* filter, DWORD& error);
    bool unregisterNotification(HDEVNOTIFY handle);
    std::size_t notificationCount() const;
    // A device that `process` holds `handle` to has gone: every window that
    // registered that handle gets DBT_DEVICEREMOVECOMPLETE with its record.
    void handleRemoved(Process& process, HANDLE handle);
    // Messages waiting in every queue (for tests that look at what arrived).
    std::size_t queuedMessages() const;

    // ---- Dialogs and controls ----------------------------------------------
    // What a window shows: a dialog, or a control of one (a child with an ID).
    struct WindowState {
        HWND parent = nullptr;
        int id = 0;
        bool dialog = false;
        ControlKind kind = ControlKind::Static;
        RECT rect{};
        std::u16string text;
        bool visible = true;
        bool enabled = true;
        WPARAM check = BST_UNCHECKED;
        LONG_PTR style = 0;
        LONG_PTR exStyle = 0;
    };
    // The dialog with its controls (no WM_INITDIALOG: the caller sends it).
    HWND createDialog(Process& process, const DialogTemplate& dialog, HWND parent, DLGPROC procedure);
    std::optional<WindowState> state(HWND window) const;
    // Changes a window's state; false when there is no such window.
    bool update(HWND window, const std::function<void(WindowState&)>& change);
    // The controls of a dialog in template order.
    std::vector<HWND> children(HWND dialog) const;
    HWND child(HWND dialog, int id) const;
    // Sends to the window's dialog or window procedure on the calling thread.
    LRESULT send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool setTimer(HWND window, UINT_PTR id, UINT periodMs);
    bool killTimer(HWND window, UINT_PTR id);
    std::size_t timerCount(HWND window) const;
    void setCursor(HCURSOR cursor) { cursor_ = cursor; }
    HCURSOR cursor() const { return cursor_; }

private:
    struct Queue;
    struct Window;
    struct Registration;

    Queue& queueOfLocked(const void* thread);
    // Posts WM_TIMER for the due timers of the thread's windows; the next
    // due time of any of them, if there is one.
    std::optional<sim::Time> postDueTimersLocked(const void* thread, sim::Time now);
    void nodesChanged();

    System& system_;
    mutable std::mutex mutex_;
    std::map<std::string, WNDCLASSEXA> classes_;  // by process name and upper-case class name
    std::map<HWND, std::unique_ptr<Window>> windows_;
    std::map<const void*, std::unique_ptr<Queue>> queues_;  // by participant
    std::map<HDEVNOTIFY, std::unique_ptr<Registration>> registrations_;
    std::uintptr_t next_ = 0x10010;
    int nodeSubscription_ = 0;
    std::atomic<HCURSOR> cursor_{nullptr};
};

}  // namespace win32
