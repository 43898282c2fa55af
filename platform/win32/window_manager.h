// The machine's windows: classes per process, windows per thread, a message
// queue per thread (waits go through the machine's scheduler), and the
// device-notification registrations that turn Plug and Play events into
// WM_DEVICECHANGE messages. Device notifications are posted, with their
// broadcast record kept alive until the message has been dispatched.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/event.h"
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

private:
    struct Queue;
    struct Window;
    struct Registration;

    Queue& queueOfLocked(const void* thread);
    void nodesChanged();

    System& system_;
    mutable std::mutex mutex_;
    std::map<std::string, WNDCLASSEXA> classes_;  // by process name and upper-case class name
    std::map<HWND, std::unique_ptr<Window>> windows_;
    std::map<const void*, std::unique_ptr<Queue>> queues_;  // by participant
    std::map<HDEVNOTIFY, std::unique_ptr<Registration>> registrations_;
    std::uintptr_t next_ = 0x10010;
    int nodeSubscription_ = 0;
};

}  // namespace win32
