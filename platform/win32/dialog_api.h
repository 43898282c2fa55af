// Dialogs and their controls as data: a dialog is a window made from a
// template (its size and its controls with IDs, kinds, positions and
// texts), driven by its dialog procedure through messages; every control is
// a child window whose text, position, visibility, enabled flag and check
// state are kept by the window manager, where tests and pictures read them.
// Timers post WM_TIMER on the machine's clock: the message is made when the
// owning thread's queue is empty and the timer is due, as GetMessage does.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/window_api.h"

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BN_CLICKED = 0;
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;
inline constexpr WPARAM WA_INACTIVE = 0;
inline constexpr WPARAM WA_ACTIVE = 1;
inline constexpr int SW_SHOW = 5;
inline constexpr int GWL_STYLE = -16;
inline constexpr LONG WS_EX_CONTEXTHELP = 0x00000400;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;

struct RECT {
    LONG left, top, right, bottom;
};
struct POINT {
    LONG x, y;
};

using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr WORD LOWORD(WPARAM value) { return WORD(value & 0xFFFF); }
constexpr WORD HIWORD(WPARAM value) { return WORD((value >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return WPARAM(low) | WPARAM(high) << 16; }
constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return LPARAM(DWORD(low) | DWORD(high) << 16); }

enum class ControlKind { Static, Button, CheckBox, RadioButton, GroupBox, Picture };

struct DialogItem {
    int id;
    ControlKind kind;
    RECT rect;  // in the dialog's pixels
    std::u16string text;
    bool visible = true;
};

struct DialogTemplate {
    int resourceId;
    LONG width;
    LONG height;
    std::vector<DialogItem> items;
};

// Makes the dialog and its controls, then sends WM_INITDIALOG with `param`.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const DialogTemplate* dialog, HWND parent, DLGPROC procedure,
                                LPARAM param);
// Sends `message` to the window's procedure on the calling thread; button
// controls answer BM_GETCHECK and BM_SETCHECK themselves.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND window);
BOOL SetWindowTextW(HWND window, const WCHAR* text);
std::u16string GetWindowTextW(HWND window);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
BOOL SetWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC procedure);
BOOL KillTimer(HWND window, UINT_PTR id);
HCURSOR SetCursor(HCURSOR cursor);
// The cursor last set (for tests of hover effects).
HCURSOR GetCursor();
inline const LPCSTR IDC_ARROW = reinterpret_cast<LPCSTR>(32512);
inline const LPCSTR IDC_HAND = reinterpret_cast<LPCSTR>(32649);
