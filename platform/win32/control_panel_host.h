// The game-controller control panel as an extension sees it: it loads the
// extension's class object, makes the sheet object, hands it the
// controller's ID, device and joystick configuration (keeping and releasing
// its own references), reads the sheet and page descriptions, and shows the
// page as a dialog inside its property sheet (a dialog with the Apply
// button). It runs the page's messages on the calling thread for spans of
// the machine's time, and passes the sheet's notifications on to the page.
#pragma once

#include <string>

#include "platform/win32/dialog_api.h"
#include "platform/win32/property_sheet.h"

namespace win32 {

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
// The extension module's dialog resource `id` at the given size.
using DialogResourceFunction = DialogTemplate (*)(WORD id, LONG width, LONG height);

class ControlPanelHost {
public:
    ControlPanelHost(GetClassObjectFunction getClassObject, DialogResourceFunction resources, const GUID& clsid);
    ~ControlPanelHost();
    ControlPanelHost(const ControlPanelHost&) = delete;
    ControlPanelHost& operator=(const ControlPanelHost&) = delete;

    // Makes the sheet object for controller `id` and shows its page at the
    // given size; the failing HRESULT when the extension refuses.
    HRESULT open(UINT id, LONG width = 537, LONG height = 561);
    // Runs the page's messages for `milliseconds` of machine time (or until
    // the sheet is asked to close).
    void run(DWORD milliseconds);
    // Sends the sheet's notification `code` to the page; its answer.
    INT_PTR notify(UINT code, LPARAM lParam = 0);
    // Destroys the page and the sheet and releases every reference.
    void close();

    HWND sheet() const { return sheet_; }
    HWND page() const { return page_; }
    bool closeRequested() const { return closeRequested_; }
    IDIGameCntrlPropSheet* sheetObject() const { return object_; }
    const DIGCSHEETINFO* sheetInfo() const { return sheetInfo_; }
    const DIGCPAGEINFO* pageInfo() const { return pageInfo_; }

private:
    static INT_PTR sheetProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    GetClassObjectFunction getClassObject_;
    DialogResourceFunction resources_;
    GUID clsid_;
    IClassFactory* factory_ = nullptr;
    IDIGameCntrlPropSheet* object_ = nullptr;
    IDirectInput8W* input_ = nullptr;
    IDirectInputDevice8W* device_ = nullptr;
    IDirectInputJoyConfig8* config_ = nullptr;
    DIGCSHEETINFO* sheetInfo_ = nullptr;
    DIGCPAGEINFO* pageInfo_ = nullptr;
    HWND sheet_ = nullptr;
    HWND page_ = nullptr;
    bool closeRequested_ = false;
};

}  // namespace win32
