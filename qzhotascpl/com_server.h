// The control panel's extension as an in-process COM server: its two
// exports, the class factory and the sheet object that describes the page.
#pragma once

#include <atomic>

#include "platform/win32/property_sheet.h"

// {3E6B1D42-7C59-4A8E-9F21-5D0C8B7A6E13}
inline constexpr GUID CLSID_QzHotasPropSheet = {0x3E6B1D42, 0x7C59, 0x4A8E,
                                                {0x9F, 0x21, 0x5D, 0x0C, 0x8B, 0x7A, 0x6E, 0x13}};
inline constexpr WORD kPageDialogId = 106;
inline constexpr WORD kSheetIconId = 128;
inline constexpr int kCaptionUnits = 260;

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);
HRESULT DllCanUnloadNow();
// Module load: the instance and the OS flag (major version above 5).
void DllProcessAttach(HINSTANCE instance);

// Live objects and server locks.
long ServerObjectCount();
HINSTANCE ModuleInstance();

class CServerClassFactory final : public IClassFactory {
public:
    CServerClassFactory();
    ~CServerClassFactory();
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    std::atomic<LONG> references_{1};
};
static_assert(sizeof(CServerClassFactory) == 16);

class CDIGameCntrlPropSheet_X final : public IDIGameCntrlPropSheet {
public:
    CDIGameCntrlPropSheet_X();
    ~CDIGameCntrlPropSheet_X();
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetSheetInfo(DIGCSHEETINFO** info) override;
    HRESULT GetPageInfo(DIGCPAGEINFO** info) override;
    HRESULT SetID(USHORT id) override;
    HRESULT GetID(USHORT* id) override;
    HRESULT Initialize() override;
    HRESULT SetDevice(IDirectInputDevice8W* device) override;
    HRESULT GetDevice(IDirectInputDevice8W** device) override;
    HRESULT SetJoyConfig(IDirectInputJoyConfig8* config) override;
    HRESULT GetJoyConfig(IDirectInputJoyConfig8** config) override;

private:
    std::atomic<LONG> references_{1};
    USHORT id_ = 0xFFFF;
    IDirectInputDevice8W* device_ = nullptr;
    IDirectInputJoyConfig8* joyConfig_ = nullptr;
    DIGCSHEETINFO sheetInfo_{};
    DIGCPAGEINFO* pageInfo_ = nullptr;
    WCHAR* caption_ = nullptr;
};
static_assert(sizeof(CDIGameCntrlPropSheet_X) == 80);

// The module's dialog resources: dialog 106 at the page's size.
DialogTemplate ModuleDialogResource(WORD id, LONG width, LONG height);
