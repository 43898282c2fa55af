// The game-controller control panel's property-sheet extension interface:
// the sheet and page descriptions an extension hands the panel, the
// interface it implements (slot order as the panel calls it), and the
// notifications a property sheet sends its pages.
#pragma once

#include "platform/win32/com.h"
#include "platform/win32/dialog_api.h"
#include "platform/win32/game_controller.h"

// {7854FB22-8EE3-11D0-A1AC-0000F8026977}
inline constexpr GUID IID_IDIGameCntrlPropSheet = {0x7854FB22, 0x8EE3, 0x11D0,
                                                   {0xA1, 0xAC, 0x00, 0x00, 0xF8, 0x02, 0x69, 0x77}};

struct DIGCSHEETINFO {
    DWORD dwSize;
    USHORT nNumPages;
    const WCHAR* lpwszSheetCaption;
    BOOL fSheetIconFlag;
    const WCHAR* lpwszSheetIcon;  // a resource number when small
};
static_assert(sizeof(DIGCSHEETINFO) == 32);

struct DIGCPAGEINFO {
    DWORD dwSize;
    const WCHAR* lpwszPageTitle;
    BOOL fIconFlag;
    const WCHAR* lpwszPageIcon;
    BOOL fProcFlag;
    DLGPROC fpPageProc;
    void* fpPrePostProc;
    const WCHAR* lpwszTemplate;  // a resource number when small
    LPARAM lParam;
    HINSTANCE hInstance;
};
static_assert(sizeof(DIGCPAGEINFO) == 80);

inline const WCHAR* MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<const WCHAR*>(std::uintptr_t(id)); }

struct IDIGameCntrlPropSheet : IUnknown {
    virtual HRESULT GetSheetInfo(DIGCSHEETINFO** info) = 0;
    virtual HRESULT GetPageInfo(DIGCPAGEINFO** info) = 0;
    virtual HRESULT SetID(USHORT id) = 0;
    virtual HRESULT GetID(USHORT* id) = 0;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT SetDevice(IDirectInputDevice8W* device) = 0;
    virtual HRESULT GetDevice(IDirectInputDevice8W** device) = 0;
    virtual HRESULT SetJoyConfig(IDirectInputJoyConfig8* config) = 0;
    virtual HRESULT GetJoyConfig(IDirectInputJoyConfig8** config) = 0;

protected:
    ~IDIGameCntrlPropSheet() = default;
};

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
};
inline constexpr UINT PSN_APPLY = UINT(-202);
inline constexpr UINT PSN_QUERYCANCEL = UINT(-209);
inline constexpr UINT PSN_TRANSLATEACCELERATOR = UINT(-212);
// The sheet's Apply button.
inline constexpr int IDC_PROPSHEET_APPLY = 0x3021;
