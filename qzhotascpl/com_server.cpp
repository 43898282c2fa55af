/*
 * Serves a DirectInput game-controller property sheet as an in-process COM server.
 * DllGetClassObject hands out a class factory, and its CreateInstance builds a sheet, runs
 * Initialize and returns the requested interface. Every factory, sheet and LockServer lock is
 * counted in one module-wide counter, and DllCanUnloadNow answers S_OK only when that counter is
 * zero. Each object starts with one reference from its constructor; a creator queries for the
 * interface (adding one) and then releases its own, so the caller ends up holding the only
 * reference. DllProcessAttach has to run first, because the sheet copies the module instance it
 * records into its page description.
 */
#include "qzhotascpl/com_server.h"

#include <array>
#include <mutex>
#include <string>

#include "platform/win32/debug_heap_api.h"
#include "platform/win32/shell_api.h"
#include "qzhotascpl/controller_description.h"
#include "qzhotascpl/page_layout.h"
#include "qzhotascpl/string_table.h"
#include "qzhotascpl/test_page.h"

namespace {

// Goes up in each constructor and in LockServer(TRUE), and down in each destructor and in
// LockServer(FALSE).
std::atomic<long> gObjects{0};
HINSTANCE gInstance = nullptr;
// True only when GetVersionExA succeeds and reports a major version of 6 or more; a failed call
// leaves it false.
std::atomic<bool> gOsAbove5{false};
// Serialises filling pageTitle's cache when several sheets are initialised at once.
std::mutex gModuleLock;

constexpr char16_t kSheetCaption[] = u"Orvane Flight Control Panel";

// The page title of each language column, kept by the module: the string
// table's format buffer is overwritten by the next fetch.
const WCHAR* pageTitle(int column) {
    // One cached title per language column, filled on first use and never changed after that. The
    // returned pointer therefore stays valid after the sheet that asked for it is gone. An empty
    // fetched title is fetched again on the next call.
    static std::array<std::u16string, kLanguageColumns> titles;
    std::lock_guard lk(gModuleLock);
    std::u16string& title = titles[std::size_t(column)];
    if (title.empty()) title = LocalizedTemplate(column, 0);
    return title.c_str();
}

}  // namespace

void DllProcessAttach(HINSTANCE instance) {
    gInstance = instance;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    gOsAbove5 = GetVersionExA(&version) && version.dwMajorVersion > 5;
}

HINSTANCE ModuleInstance() { return gInstance; }
long ServerObjectCount() { return gObjects.load(); }

// The out pointer is cleared before the checks, so every failure returns null. The factory starts
// at one reference, QueryInterface raises it to two and Release brings it back to one, held by the
// caller. If QueryInterface fails, that Release deletes the factory.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_QzHotasPropSheet)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!(riid == IID_IClassFactory)) return E_NOINTERFACE;
    auto* factory = new (std::nothrow) CServerClassFactory;
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

// S_FALSE while any object is alive or any lock is held.
HRESULT DllCanUnloadNow() { return gObjects.load() == 0 ? S_OK : S_FALSE; }

// ---- CServerClassFactory ------------------------------------------------------

CServerClassFactory::CServerClassFactory() { ++gObjects; }
CServerClassFactory::~CServerClassFactory() { --gObjects; }

HRESULT CServerClassFactory::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CServerClassFactory::AddRef() { return ULONG(++references_); }

// The decremented count is kept in a local, so the return value does not read the object after
// delete.
ULONG CServerClassFactory::Release() {
    LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

// Aggregation is refused. If Initialize fails, releasing the only reference deletes the sheet, and
// its destructor frees whatever Initialize had already allocated.
HRESULT CServerClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* sheet = new (std::nothrow) CDIGameCntrlPropSheet_X;
    if (sheet == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = sheet->Initialize();
    if (FAILED(hr)) {
        OutputDebugStringA("Property sheet object initialization failed\n");
        sheet->Release();
        return hr;
    }
    hr = sheet->QueryInterface(riid, object);
    sheet->Release();
    return hr;
}

// Locks share gObjects with live objects, so a held lock alone keeps DllCanUnloadNow at S_FALSE.
HRESULT CServerClassFactory::LockServer(BOOL lock) {
    if (lock) {
        ++gObjects;
    } else {
        --gObjects;
    }
    return S_OK;
}

// ---- CDIGameCntrlPropSheet_X --------------------------------------------------

CDIGameCntrlPropSheet_X::CDIGameCntrlPropSheet_X() { ++gObjects; }

CDIGameCntrlPropSheet_X::~CDIGameCntrlPropSheet_X() {
    if (pageInfo_ != nullptr) LocalFree(pageInfo_);
    if (caption_ != nullptr) LocalFree(caption_);
    if (device_ != nullptr) {
        device_->Unacquire();
        device_->Release();
    }
    if (joyConfig_ != nullptr) joyConfig_->Release();
    --gObjects;
}

HRESULT CDIGameCntrlPropSheet_X::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDIGameCntrlPropSheet) {
        *object = static_cast<IDIGameCntrlPropSheet*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CDIGameCntrlPropSheet_X::AddRef() { return ULONG(++references_); }

ULONG CDIGameCntrlPropSheet_X::Release() {
    LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

// Points into the sheet itself, so it is valid only while the sheet lives; Initialize fills it.
HRESULT CDIGameCntrlPropSheet_X::GetSheetInfo(DIGCSHEETINFO** info) {
    if (info == nullptr) return E_POINTER;
    *info = &sheetInfo_;
    return S_OK;
}

// Stays null until Initialize has allocated the page description.
HRESULT CDIGameCntrlPropSheet_X::GetPageInfo(DIGCPAGEINFO** info) {
    if (info == nullptr) return E_POINTER;
    *info = pageInfo_;
    return S_OK;
}

HRESULT CDIGameCntrlPropSheet_X::SetID(USHORT id) {
    id_ = id;
    return S_OK;
}

HRESULT CDIGameCntrlPropSheet_X::GetID(USHORT* id) {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
}

// The stored pointers are references of the sheet's own: the caller keeps
// and releases its own, and the sheet's final release balances these.
HRESULT CDIGameCntrlPropSheet_X::SetDevice(IDirectInputDevice8W* device) {
    // AddRef comes before Release so that passing in the pointer already stored cannot drop its
    // count to zero between the two calls.
    if (device != nullptr) device->AddRef();
    if (device_ != nullptr) device_->Release();
    device_ = device;
    return S_OK;
}

// Hands back the stored pointer without adding a reference.
HRESULT CDIGameCntrlPropSheet_X::GetDevice(IDirectInputDevice8W** device) {
    if (device == nullptr) return E_POINTER;
    *device = device_;
    return S_OK;
}

HRESULT CDIGameCntrlPropSheet_X::SetJoyConfig(IDirectInputJoyConfig8* config) {
    if (config != nullptr) config->AddRef();
    if (joyConfig_ != nullptr) joyConfig_->Release();
    joyConfig_ = config;
    return S_OK;
}

HRESULT CDIGameCntrlPropSheet_X::GetJoyConfig(IDirectInputJoyConfig8** config) {
    if (config == nullptr) return E_POINTER;
    *config = joyConfig_;
    return S_OK;
}

HRESULT CDIGameCntrlPropSheet_X::Initialize() {
    // Without a window the exclusive level cannot be had: discovery fails
    // and releases what it made; on success its objects are released too,
    // the page makes its own.
    ControllerDescription& controller = Controller();
    DiscoverController(nullptr, id_, controller);
    ReleaseController(controller);

    // LPTR zero-fills the block, so any field not set below reads as null or zero.
    pageInfo_ = static_cast<DIGCPAGEINFO*>(LocalAlloc(LPTR, sizeof(DIGCPAGEINFO)));
    if (pageInfo_ == nullptr) {
        OutputDebugStringA("Unable to allocate m_pdigcPageInfo\n");
        return E_OUTOFMEMORY;
    }
    caption_ = static_cast<WCHAR*>(LocalAlloc(LPTR, kCaptionUnits * sizeof(WCHAR)));
    if (caption_ == nullptr) {
        OutputDebugStringA("Unable to allocate m_wszSheetCaption\n");
        // The page description allocated above is not freed here; the destructor frees it when
        // CreateInstance releases the sheet.
        return E_OUTOFMEMORY;
    }
    const int column = SelectUILanguageIndex();
    pageInfo_->dwSize = sizeof(DIGCPAGEINFO);
    pageInfo_->lpwszPageTitle = pageTitle(column);
    pageInfo_->fIconFlag = FALSE;
    pageInfo_->lpwszPageIcon = nullptr;
    pageInfo_->fProcFlag = FALSE;
    pageInfo_->fpPageProc = &TestPageProc;
    pageInfo_->fpPrePostProc = nullptr;
    pageInfo_->lpwszTemplate = MAKEINTRESOURCEW(kPageDialogId);
    // Gives the page procedure the sheet object through the page's lParam.
    pageInfo_->lParam = reinterpret_cast<LPARAM>(this);
    pageInfo_->hInstance = gInstance;

    // Copies the whole array including its terminating null, which fits well inside the 260-unit
    // buffer.
    std::copy(std::begin(kSheetCaption), std::end(kSheetCaption), caption_);
    sheetInfo_.dwSize = sizeof(DIGCSHEETINFO);
    sheetInfo_.nNumPages = 1;
    sheetInfo_.lpwszSheetCaption = caption_;
    sheetInfo_.fSheetIconFlag = TRUE;
    sheetInfo_.lpwszSheetIcon = MAKEINTRESOURCEW(kSheetIconId);
    return S_OK;
}

// Only the page dialog gets the real page layout; any other id gets an empty template at the
// requested size.
DialogTemplate ModuleDialogResource(WORD id, LONG width, LONG height) {
    if (id != kPageDialogId) return DialogTemplate{id, width, height, {}};
    return PageTemplate(width, height);
}
