// The COM contract of the extension: its exports, the class factory and the
// sheet object with their reference counts, and the references the sheet
// keeps of the panel's objects.
#include "qzhotascpl/string_table.h"
#include "qzhotascpl/tests/panel_fixture.h"

namespace {

using panel_test::PanelFixture;

// A class id other than the sheet's, used to check that DllGetClassObject refuses any class it
// does not serve.
constexpr GUID kOtherClass = {0x3E6B1D42, 0x7C59, 0x4A8E, {0x9F, 0x21, 0x5D, 0x0C, 0x8B, 0x7A, 0x6E, 0x14}};

class ComServer : public PanelFixture {};

TEST_F(ComServer, TheClassObjectIsGivenOnlyAsAClassFactoryOfItsOwnClass) {
    struct Case {
        const GUID* clsid;
        const GUID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {&CLSID_QzHotasPropSheet, &IID_IClassFactory, S_OK},
        {&CLSID_QzHotasPropSheet, &IID_IUnknown, E_NOINTERFACE},
        {&CLSID_QzHotasPropSheet, &IID_IDIGameCntrlPropSheet, E_NOINTERFACE},
        {&kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        // The out pointer starts as a non-null value so each failing case can show that the call
        // wrote nullptr into it.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &object), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            // While the factory exists it is the only server object, so the server cannot unload.
            // Its Release reaching 0 shows that DllGetClassObject handed out exactly one
            // reference.
            EXPECT_EQ(ServerObjectCount(), 1);
            EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
            EXPECT_EQ(static_cast<IClassFactory*>(object)->Release(), 0u);
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Every case, failing or not, must leave no object behind, so the next case starts from a
        // count of 0.
        EXPECT_EQ(ServerObjectCount(), 0);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

TEST_F(ComServer, LocksAndObjectsKeepTheServerLoadedUntilTheLastGoes) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_QzHotasPropSheet, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // QueryInterface added a reference, so releasing it leaves 1: the one from DllGetClassObject.
    EXPECT_EQ(unknown->Release(), 1u);
    void* none = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IDIGameCntrlPropSheet, &none), E_NOINTERFACE);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // A server lock counts as an object of its own: 2 is the factory plus the lock.
    EXPECT_EQ(ServerObjectCount(), 2);
    IDIGameCntrlPropSheet* sheet = nullptr;
    // Any non-null outer unknown is refused, since the class cannot be aggregated; here the
    // factory itself is passed as the outer.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IDIGameCntrlPropSheet,
                                      reinterpret_cast<void**>(&sheet)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDIGameCntrlPropSheet, reinterpret_cast<void**>(&sheet)), S_OK);
    // 3 is the factory, the lock and the new sheet.
    EXPECT_EQ(ServerObjectCount(), 3);
    EXPECT_EQ(factory->Release(), 0u);
    // The factory is gone, but the sheet and the lock still keep the server loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the sheet and the lock

    USHORT id = 0;
    ASSERT_EQ(sheet->GetID(&id), S_OK);
    EXPECT_EQ(id, 0xFFFF);
    DIGCSHEETINFO* sheetInfo = nullptr;
    DIGCPAGEINFO* pageInfo = nullptr;
    ASSERT_EQ(sheet->GetSheetInfo(&sheetInfo), S_OK);
    ASSERT_EQ(sheet->GetPageInfo(&pageInfo), S_OK);
    EXPECT_EQ(sheetInfo->dwSize, 32u);
    EXPECT_EQ(sheetInfo->nNumPages, 1u);
    EXPECT_EQ(std::u16string(sheetInfo->lpwszSheetCaption), u"Orvane Flight Control Panel");
    EXPECT_TRUE(sheetInfo->fSheetIconFlag);
    // The icon field carries the integer resource id 128 in place of a string pointer.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sheetInfo->lpwszSheetIcon), 128u);
    EXPECT_EQ(pageInfo->dwSize, 80u);
    EXPECT_EQ(std::u16string(pageInfo->lpwszPageTitle), u"Test Input");
    EXPECT_EQ(pageInfo->fpPageProc, &TestPageProc);
    // The template is also an integer resource id, the page's dialog 106.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pageInfo->lpwszTemplate), 106u);
    EXPECT_EQ(pageInfo->lParam, reinterpret_cast<LPARAM>(sheet));

    // A later string-table lookup must not change the title that the page info already points at.
    GetLocalizedString(0, 4);
    EXPECT_EQ(std::u16string(pageInfo->lpwszPageTitle), u"Test Input");
    EXPECT_EQ(sheet->AddRef(), 2u);
    EXPECT_EQ(sheet->Release(), 1u);
    EXPECT_EQ(sheet->Release(), 0u);
    // With the sheet gone, the only server object left is the lock taken above.
    EXPECT_EQ(ServerObjectCount(), 1);
    IClassFactory* again = nullptr;
    // The first factory has been released, so a new one is fetched only to undo the earlier
    // LockServer(TRUE).
    ASSERT_EQ(DllGetClassObject(CLSID_QzHotasPropSheet, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again->LockServer(FALSE), S_OK);
    EXPECT_EQ(again->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServer, AFailedInitializationIsReportedAndReleasesTheObject) {
    for (const char* expected : {"Unable to allocate m_pdigcPageInfo\n", "Unable to allocate m_wszSheetCaption\n"}) {
        // Character 21 of each message is 'p' in "m_pdigc…" and 'w' in "m_wsz…". The first message
        // therefore injects the failure with 0 as the last argument and the second with 1.
        system.injectFailure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, expected[21] == 'p' ? 0 : 1);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(CLSID_QzHotasPropSheet, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        void* sheet = reinterpret_cast<void*>(1);
        // Failing initialization must report E_OUTOFMEMORY and set the out pointer to nullptr.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDIGameCntrlPropSheet, &sheet), E_OUTOFMEMORY);
        EXPECT_EQ(sheet, nullptr);
        factory->Release();
        std::vector<std::string> output = win32::debugOutput(system);
        ASSERT_GE(output.size(), 2u);
        // The next-to-last debug line names the allocation that failed, and the last line is the
        // general failure message.
        EXPECT_EQ(output[output.size() - 2], expected);
        EXPECT_EQ(output.back(), "Property sheet object initialization failed\n");
        EXPECT_EQ(ServerObjectCount(), 0);
        // No local-heap block may outlive the failed object, whichever allocation failed.
        EXPECT_EQ(win32::liveLocalAllocations(), 0);
    }
}

TEST_F(ComServer, TheSheetKeepsReferencesOfItsOwnToThePanelsObjects) {
    plug(0x0407);
    IDirectInput8W* input = nullptr;
    ASSERT_EQ(DirectInput8Create(nullptr, DIRECTINPUT_VERSION, IID_IDirectInput8W, reinterpret_cast<void**>(&input),
                                 nullptr),
              DI_OK);
    IDirectInputJoyConfig8* config = nullptr;
    ASSERT_EQ(input->QueryInterface(IID_IDirectInputJoyConfig8, reinterpret_cast<void**>(&config)), S_OK);
    DIJOYCONFIG joy{};
    joy.dwSize = sizeof joy;
    // Joystick 0's configuration supplies the instance GUID that the device is created from.
    ASSERT_EQ(config->GetConfig(0, &joy, DIJC_GUIDINSTANCE), DI_OK);
    IDirectInputDevice8W* device = nullptr;
    ASSERT_EQ(input->CreateDevice(joy.guidInstance, &device, nullptr), DI_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_QzHotasPropSheet, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IDIGameCntrlPropSheet* sheet = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDIGameCntrlPropSheet, reinterpret_cast<void**>(&sheet)), S_OK);
    factory->Release();
    ASSERT_EQ(sheet->SetDevice(device), S_OK);
    // The same device is stored twice, yet the device's own Release below still reaches 0, so the
    // sheet's references stay balanced.
    ASSERT_EQ(sheet->SetDevice(device), S_OK);  // a second store releases the first
    ASSERT_EQ(sheet->SetJoyConfig(config), S_OK);
    IDirectInputDevice8W* stored = nullptr;
    ASSERT_EQ(sheet->GetDevice(&stored), S_OK);
    EXPECT_EQ(stored, device);
    // The sheet's last Release must also drop the references it took to the device and the
    // configuration.
    EXPECT_EQ(sheet->Release(), 0u);
    // The panel's own references are still there to release.
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(config->Release(), 0u);
    EXPECT_EQ(input->Release(), 0u);
}

}  // namespace
