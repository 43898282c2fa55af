/*
 * Hosts an extension's controller property page. open gets the class object and the sheet object,
 * makes the input objects it hands over, and creates the frame dialog with the page dialog inside
 * it. run pumps messages until its timer fires or the sheet is asked to close, notify forwards
 * sheet notifications, and close destroys the windows and releases every reference. gClosing links
 * the static sheet procedure to the host that opened last, so only that host records WM_CLOSE.
 */
#include "platform/win32/control_panel_host.h"

#include <atomic>

#include "platform/win32/window_api.h"

namespace win32 {

namespace {
// Timer ID that only run sets and watches, to end its message loop.
constexpr UINT_PTR kRunTimer = 0x7F01;
// The static sheet procedure has no host pointer (the sheet is created with param 0), so it finds
// its host here.
std::atomic<ControlPanelHost*> gClosing{nullptr};
}  // namespace

ControlPanelHost::ControlPanelHost(GetClassObjectFunction getClassObject, DialogResourceFunction resources,
                                   const GUID& clsid)
    : getClassObject_(getClassObject), resources_(resources), clsid_(clsid) {}

ControlPanelHost::~ControlPanelHost() { close(); }

// Answers 0 to every message. WM_CLOSE only sets the flag and does not destroy the sheet.
INT_PTR ControlPanelHost::sheetProcedure(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) {
        if (ControlPanelHost* host = gClosing.load()) host->closeRequested_ = true;
    }
    return 0;
}

HRESULT ControlPanelHost::open(UINT id, LONG width, LONG height) {
    // Reopening first tears down the previous page and releases its references.
    close();
    HRESULT hr = getClassObject_(clsid_, IID_IClassFactory, reinterpret_cast<void**>(&factory_));
    // On failure, references already taken stay held until close or the destructor.
    if (FAILED(hr)) return hr;
    hr = factory_->CreateInstance(nullptr, IID_IDIGameCntrlPropSheet, reinterpret_cast<void**>(&object_));
    if (FAILED(hr)) return hr;
    object_->SetID(USHORT(id));
    // The panel's own objects for the controller, handed to the sheet.
    if (SUCCEEDED(DirectInput8Create(nullptr, DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                     reinterpret_cast<void**>(&input_), nullptr))) {
        input_->QueryInterface(IID_IDirectInputJoyConfig8, reinterpret_cast<void**>(&config_));
        DIJOYCONFIG joy{};
        joy.dwSize = sizeof joy;
        if (config_ != nullptr && SUCCEEDED(config_->GetConfig(id, &joy, DIJC_GUIDINSTANCE))) {
            input_->CreateDevice(joy.guidInstance, &device_, nullptr);
        }
    }
    object_->SetDevice(device_);
    object_->SetJoyConfig(config_);
    object_->GetSheetInfo(&sheetInfo_);
    object_->GetPageInfo(&pageInfo_);
    // Returns E_FAIL while the references taken so far are kept.
    if (pageInfo_ == nullptr || pageInfo_->fpPageProc == nullptr) return E_FAIL;

    // Example: a width of 537 and a height of 561 give a 557×621 frame with Apply at
    // (467,586)-(547,611).
    const DialogTemplate frame{
        0, width + 20, height + 60,
        {{IDC_PROPSHEET_APPLY, ControlKind::Button, {width - 70, height + 25, width + 10, height + 50}, u"Apply"}}};
    sheet_ = CreateDialogIndirectParamW(nullptr, &frame, nullptr, &ControlPanelHost::sheetProcedure, 0);
    EnableWindow(GetDlgItem(sheet_, IDC_PROPSHEET_APPLY), FALSE);
    SetWindowLongPtrW(sheet_, GWL_EXSTYLE, WS_EX_CONTEXTHELP);
    const DialogTemplate pageTemplate =
        resources_(WORD(reinterpret_cast<std::uintptr_t>(pageInfo_->lpwszTemplate)), width, height);
    closeRequested_ = false;
    // The flag is reset and this host is hooked before the page is made, so a WM_CLOSE sent during
    // page creation already counts.
    gClosing = this;
    page_ = CreateDialogIndirectParamW(pageInfo_->hInstance, &pageTemplate, sheet_, pageInfo_->fpPageProc,
                                       pageInfo_->lParam);
    SendMessageW(page_, WM_SHOWWINDOW, TRUE, 0);
    SendMessageW(page_, WM_ACTIVATE, WA_ACTIVE, 0);
    return S_OK;
}

// Without a page from a successful open, run returns at once.
void ControlPanelHost::run(DWORD milliseconds) {
    if (page_ == nullptr) return;
    SetTimer(sheet_, kRunTimer, milliseconds, nullptr);
    MSG msg{};
    while (!closeRequested_ && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // This host's own timer ends the loop. The loop also ends when the flag is set or
        // GetMessageA returns 0 or less.
        if (msg.hwnd == sheet_ && msg.message == WM_TIMER && msg.wParam == kRunTimer) break;
        DispatchMessageA(&msg);
    }
    KillTimer(sheet_, kRunTimer);
}

INT_PTR ControlPanelHost::notify(UINT code, LPARAM lParam) {
    if (page_ == nullptr) return 0;
    // The notification names the sheet as its source, with control ID 0.
    PSHNOTIFY note{{sheet_, 0, code}, lParam};
    return SendMessageW(page_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

void ControlPanelHost::close() {
    if (page_ != nullptr) DestroyWindow(page_);
    if (sheet_ != nullptr) DestroyWindow(sheet_);
    page_ = sheet_ = nullptr;
    // Clears the hook only if it points here, so closing an older host leaves a newer one hooked.
    if (gClosing.load() == this) gClosing = nullptr;
    // Messages still queued for the windows are dropped with them.
    if (object_ != nullptr) object_->Release();
    if (factory_ != nullptr) factory_->Release();
    if (device_ != nullptr) device_->Release();
    if (config_ != nullptr) config_->Release();
    if (input_ != nullptr) input_->Release();
    // The pointers are reset so a second close, such as the destructor after an explicit close,
    // releases nothing twice.
    object_ = nullptr;
    factory_ = nullptr;
    device_ = nullptr;
    config_ = nullptr;
    input_ = nullptr;
    sheetInfo_ = nullptr;
    pageInfo_ = nullptr;
}

}  // namespace win32
