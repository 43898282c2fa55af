/*
 * Win32 window, message and device-notification calls, each forwarded to the window manager of the
 * calling thread's process. The manager reports failure through a null, zero or false result plus
 * an error out-parameter, and these wrappers turn that into the last error; null arguments are
 * caught here as ERROR_INVALID_PARAMETER. Class registration, window creation and device
 * notification first consume any failure injected for their call name.
 */
#include "platform/win32/window_api.h"

#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/window_manager.h"

namespace {

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    // Every call below reaches the manager through this, so a thread outside any process gets
    // logic_error rather than an error code.
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

win32::WindowManager& windows() { return process().system().windows(); }

}  // namespace

ATOM RegisterClassExA(const WNDCLASSEXA* windowClass) {
    // The injected failure is taken before any argument check, so it wins even when the class is
    // null.
    if (auto injected = process().system().takeInjectedFailure("RegisterClassExA")) {
        SetLastError(*injected);
        return 0;
    }
    DWORD error = ERROR_SUCCESS;
    ATOM atom = windowClass ? windows().registerClass(process(), *windowClass, error) : 0;
    // An atom of 0 means failure. A null class reports ERROR_INVALID_PARAMETER because the manager
    // was never asked.
    if (atom == 0) SetLastError(windowClass ? error : ERROR_INVALID_PARAMETER);
    return atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
    DWORD error = ERROR_SUCCESS;
    if (className != nullptr && windows().unregisterClass(process(), className, error)) return TRUE;
    SetLastError(className ? error : ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Only the class and window names are used, and a null name becomes an empty one.
HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID) {
    if (auto injected = process().system().takeInjectedFailure("CreateWindowExA")) {
        SetLastError(*injected);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    HWND window = className ? windows().createWindow(process(), className, windowName ? windowName : "", error)
                            : nullptr;
    if (window == nullptr) SetLastError(className ? error : ERROR_INVALID_PARAMETER);
    return window;
}

// The previous visibility; the window shown for any command but SW_HIDE.
BOOL ShowWindow(HWND window, int command) {
    bool wasVisible = false;
    // For an unknown window the lambda never runs, wasVisible stays false, and the call returns
    // FALSE.
    windows().update(window, [&](win32::WindowManager::WindowState& state) {
        wasVisible = state.visible;
        state.visible = command != SW_HIDE;
    });
    return wasVisible ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
    // A dialog hears WM_DESTROY while its controls still exist.
    if (auto state = windows().state(window); state && state->dialog) windows().send(window, 0x0002, 0, 0);
    if (windows().destroyWindow(window)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    // A null window name becomes empty, which find takes to match any name.
    return windows().find(className ? className : "", windowName ? windowName : "");
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (windows().post(window, message, wParam, lParam)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

void PostQuitMessage(int exitCode) { windows().postQuit(exitCode); }

BOOL GetMessageA(LPMSG message, HWND window, UINT, UINT) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The filter range is ignored.
    return windows().get(*message, window) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* message) { return message ? windows().dispatch(*message) : 0; }

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

HINSTANCE GetModuleHandleA(LPCSTR) { return reinterpret_cast<HINSTANCE>(0x140000000); }
HICON LoadIconA(HINSTANCE, LPCSTR) { return reinterpret_cast<HICON>(0x10003); }
// System cursors are named by small numbers; each gets a handle of its own.
HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) {
    auto number = reinterpret_cast<std::uintptr_t>(name);
    // Values below 0x10000 are integer names, so 5 gives 0x20005. Every real string shares one
    // handle.
    return reinterpret_cast<HCURSOR>(number < 0x10000 ? 0x20000 + number : 0x10005);
}
HBRUSH GetStockObject(int) { return reinterpret_cast<HBRUSH>(0x1900010); }

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (auto injected = process().system().takeInjectedFailure("RegisterDeviceNotificationA")) {
        SetLastError(*injected);
        return nullptr;
    }
    // Only window recipients are supported, and the recipient handle is then treated as an HWND.
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    HDEVNOTIFY handle = windows().registerNotification(static_cast<HWND>(recipient), filter, error);
    if (handle == nullptr) SetLastError(error);
    return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    if (windows().unregisterNotification(handle)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
