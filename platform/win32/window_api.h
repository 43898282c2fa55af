// Windows, message queues and device notifications: a window belongs to the
// thread that created it, messages posted to it wait in that thread's queue
// until its message loop takes them, and a window registered for device
// notifications hears of the machine's Plug and Play events as
// WM_DEVICECHANGE messages.
#pragma once

#include "platform/win32/types.h"

// GetMessageA returns FALSE when it takes this, which ends the loop; its wParam carries
// PostQuitMessage's exit code.
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

// These are wParam values of WM_DEVICECHANGE. DBT_DEVNODES_CHANGED goes to every window with
// lParam 0, while the other two carry a record in lParam.
inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;
// This is the only flag RegisterDeviceNotificationA accepts.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
// Any other ShowWindow command shows the window.
inline constexpr int SW_HIDE = 0;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // Milliseconds of the machine's clock, cut to 32 bits.
    DWORD time;
};
using LPMSG = MSG*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Registration requires lpszClassName and lpfnWndProc; the window procedure is what the window's
// messages are sent to.
struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // The name runs past the struct: a record is the 28 bytes before dbcc_name (three DWORDs and a
    // GUID) plus the name and its terminator.
    char dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
// On a 64-bit layout, 12 bytes of header, 4 of padding, two 8-byte pointers, a 16-byte GUID, a
// LONG and a byte make 53, rounded up to 56. A 32-bit layout would come to 44 and fail.
static_assert(sizeof(DEV_BROADCAST_HANDLE) > 55, "the programs tell handle notifications by their size");

ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter);
BOOL ShowWindow(HWND window, int command);
BOOL DestroyWindow(HWND window);
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Returns 0 for WM_QUIT, -1 on an error, else non-zero.
BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageA(const MSG* message);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HINSTANCE GetModuleHandleA(LPCSTR module);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
HBRUSH GetStockObject(int object);

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);
