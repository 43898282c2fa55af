/*
 * Dialog and window calls over the machine's window manager. Each call finds the calling thread's
 * process, then its System and WindowManager, and either reads a window's state or edits it
 * through change. change reports an unknown handle as ERROR_INVALID_WINDOW_HANDLE. Messages are
 * sent on the calling thread through the manager, which also keeps timers and the cursor.
 */
#include "platform/win32/dialog_api.h"

#include <stdexcept>

#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/window_manager.h"

namespace {

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

win32::WindowManager& windows() { return process().system().windows(); }

using State = win32::WindowManager::WindowState;

// Applies `edit` to the stored state through the manager's update. The edit does not run for an
// unknown window.
BOOL change(HWND window, const std::function<void(State&)>& edit) {
    if (windows().update(window, edit)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

}  // namespace

HWND CreateDialogIndirectParamW(HINSTANCE, const DialogTemplate* dialog, HWND parent, DLGPROC procedure,
                                LPARAM param) {
    if (dialog == nullptr || procedure == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The injected failure is checked only after the arguments pass, so invalid arguments never
    // reach it.
    if (auto injected = process().system().takeInjectedFailure("CreateDialogIndirectParamW")) {
        SetLastError(*injected);
        return nullptr;
    }
    HWND window = windows().createDialog(process(), *dialog, parent, procedure);
    // Sent after every control exists, so the procedure can call GetDlgItem. Its answer is not
    // used.
    windows().send(window, WM_INITDIALOG, 0, param);
    return window;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return windows().send(window, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return PostMessageA(window, message, wParam, lParam);
}

HWND GetDlgItem(HWND dialog, int id) {
    HWND control = windows().child(dialog, id);
    if (control == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return control;
}

int GetDlgCtrlID(HWND control) {
    auto state = windows().state(control);
    // An unknown window gives ID 0 here, a null parent and empty text below, and no last error.
    return state ? state->id : 0;
}

HWND GetParent(HWND window) {
    auto state = windows().state(window);
    return state ? state->parent : nullptr;
}

BOOL SetWindowTextW(HWND window, const WCHAR* text) {
    std::u16string value = text ? std::u16string(text) : std::u16string();
    return change(window, [&](State& s) { s.text = value; });
}

std::u16string GetWindowTextW(HWND window) {
    auto state = windows().state(window);
    return state ? state->text : std::u16string();
}

// Whether the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable) {
    // For an unknown window the edit never runs, so this stays false and the call returns FALSE,
    // just as for an enabled window.
    bool wasDisabled = false;
    change(window, [&](State& s) {
        wasDisabled = !s.enabled;
        s.enabled = enable != FALSE;
    });
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
    auto state = windows().state(window);
    return state && state->enabled ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
    auto state = windows().state(window);
    return state && state->visible ? TRUE : FALSE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) return FALSE;
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    // Unlike CheckDlgButton, a missing control sets no last error and reads as 0 (BST_UNCHECKED).
    HWND control = windows().child(dialog, id);
    return control ? UINT(SendMessageW(control, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    // Example: first 10, last 12 and check 11 check 11 and uncheck 10 and 12. IDs with no control
    // are skipped.
    if (first > last || check < first || check > last) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (int id = first; id <= last; ++id) {
        if (HWND control = windows().child(dialog, id)) {
            SendMessageW(control, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    }
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
    return change(window, [&](State& s) {
        // The current size is kept unless SWP_NOSIZE is clear. Example: (10,10,110,60) with
        // SWP_NOSIZE, x 50 and y 20 becomes (50,20,150,70). The z-order argument is ignored.
        LONG w = s.rect.right - s.rect.left;
        LONG h = s.rect.bottom - s.rect.top;
        if ((flags & SWP_NOMOVE) == 0) {
            s.rect.left = x;
            s.rect.top = y;
        }
        if ((flags & SWP_NOSIZE) == 0) {
            w = width;
            h = height;
        }
        s.rect.right = s.rect.left + w;
        s.rect.bottom = s.rect.top + h;
    });
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    auto state = windows().state(window);
    // A null rect is also reported as an invalid window handle.
    if (!state || rect == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = state->rect;
    return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    if (!GetWindowRect(window, rect)) return FALSE;
    *rect = RECT{0, 0, rect->right - rect->left, rect->bottom - rect->top};
    return TRUE;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    auto state = windows().state(window);
    if (!state) return 0;
    // Indexes other than the two styles read as 0, and so does an unknown window.
    return index == GWL_EXSTYLE ? state->exStyle : index == GWL_STYLE ? state->style : 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    change(window, [&](State& s) {
        // Any index other than GWL_EXSTYLE writes the style field. An unknown window leaves
        // `previous` at 0.
        LONG_PTR& field = index == GWL_EXSTYLE ? s.exStyle : s.style;
        previous = field;
        field = value;
    });
    return previous;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC) {
    // Returns the caller's own ID on success. A null window fails like an unknown one.
    if (window == nullptr || !windows().setTimer(window, id, elapseMs)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) { return windows().killTimer(window, id) ? TRUE : FALSE; }

HCURSOR SetCursor(HCURSOR cursor) {
    // Returns the cursor set before this call.
    HCURSOR previous = windows().cursor();
    windows().setCursor(cursor);
    return previous;
}

HCURSOR GetCursor() { return windows().cursor(); }
