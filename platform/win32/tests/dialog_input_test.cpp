// Dialogs as data driven by messages, timers on the machine's clock, the
// game-controller layer over the HID stack, and the recorded shell.
#include <gtest/gtest.h>

#include <vector>

#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/dialog_api.h"
#include "platform/win32/game_controller.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/version_api.h"
#include "platform/win32/window_manager.h"

using namespace std::chrono_literals;

namespace {

// Builds the fixture's machine options from the seeded defaults with the HID stack turned on,
// which the joystick test needs in order to reach a plugged controller through the game-controller
// layer.
sim::MachineOptions withHidStack() {
    sim::MachineOptions options = kt::seeded();
    options.hidStack = true;
    return options;
}

class DialogInputTest : public ::testing::Test {
protected:
    // If the scheduler has already failed, this returns at once. Otherwise it unplugs whatever
    // sits on each root port and settles so the removals are processed. It then expects no
    // game-controller object to be alive, so a test that misses a Release fails here.
    void TearDown() override {
        if (machine.scheduler().failed()) return;
        for (USHORT port = 1; port <= usb::Bus::kDefaultRootPorts; ++port) {
            if (auto device = machine.usb().rootHub().deviceAt(port)) machine.usb().unplug(device);
        }
        machine.settle();
        EXPECT_EQ(win32::liveGameControllerObjects(), 0);
    }

    // Looks the product up in the catalogue, plugs a controller built from it into the given root
    // port, and settles so the device is enumerated before the caller goes on. The lookup result
    // is dereferenced, so productId must be in the catalogue.
    std::shared_ptr<devices::HidController> plug(USHORT productId, USHORT port = 1) {
        auto controller = std::make_shared<devices::HidController>(*devices::findHidProduct(productId));
        machine.usb().plug(controller, port);
        machine.settle();
        return controller;
    }

    // The members are built in declaration order: system over machine, process over system, and
    // last scope, which makes process current for the Win32 calls. They are destroyed in reverse.
    sim::Machine machine{withHidStack()};
    win32::System system{machine};
    win32::Process process{system, "app"};
    win32::Process::Scope scope{process};
};

// Holds what recordingProcedure saw: every message in arrival order, and the lParam that came with
// WM_INITDIALOG.
struct Seen {
    std::vector<UINT> messages;
    LPARAM initParam = 0;
};
// The dialog procedure is a free function with no context of its own, so it writes through this
// pointer. Each test points it at a local Seen and clears it before that Seen goes out of scope.
Seen* gSeen = nullptr;

// Records each message and returns 0. On a WM_TIMER, once more than five messages are recorded, it
// posts a quit, which ends the GetMessageA loop in the timer test.
INT_PTR recordingProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    gSeen->messages.push_back(message);
    if (message == WM_INITDIALOG) gSeen->initParam = lParam;
    if (message == WM_TIMER && gSeen->messages.size() > 5) PostQuitMessage(0);
    (void)dialog;
    (void)wParam;
    return 0;
}

// Four controls: a button, two radio buttons with consecutive ids so they form one
// CheckRadioButton range, and a check box whose last field is false; the first test expects that
// box to start hidden.
const DialogTemplate kTemplate{106, 537, 561,
                               {{1002, ControlKind::Button, {10, 10, 90, 40}, u"Update"},
                                {1075, ControlKind::RadioButton, {10, 50, 90, 70}, u"A"},
                                {1076, ControlKind::RadioButton, {10, 80, 90, 100}, u"B"},
                                {1112, ControlKind::CheckBox, {10, 110, 90, 130}, u"Box", false}}};

TEST_F(DialogInputTest, ADialogsControlsAreDataThatItsMessagesChange) {
    Seen seen;
    gSeen = &seen;
    // WM_INITDIALOG is sent during creation, so it is already recorded when the call returns,
    // carrying 0x1234 as its lParam.
    HWND dialog = CreateDialogIndirectParamW(nullptr, &kTemplate, nullptr, &recordingProcedure, 0x1234);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(seen.messages, std::vector<UINT>{WM_INITDIALOG});
    EXPECT_EQ(seen.initParam, 0x1234);

    HWND box = GetDlgItem(dialog, 1112);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(GetDlgItem(dialog, 9999), nullptr);
    EXPECT_EQ(GetDlgCtrlID(box), 1112);
    EXPECT_EQ(GetParent(box), dialog);
    EXPECT_FALSE(IsWindowVisible(box));
    // ShowWindow and EnableWindow answer with the earlier state. The box was hidden, so ShowWindow
    // returns false. It was enabled, so disabling returns false and re-enabling returns true.
    EXPECT_FALSE(ShowWindow(box, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(box));
    EXPECT_FALSE(EnableWindow(box, FALSE));
    EXPECT_FALSE(IsWindowEnabled(box));
    EXPECT_TRUE(EnableWindow(box, TRUE));
    ASSERT_TRUE(SetWindowTextW(box, u"Enable"));
    EXPECT_EQ(GetWindowTextW(box), u"Enable");
    // SWP_NOSIZE keeps the 80 by 20 size of the template rectangle {10, 110, 90, 130}, so moving
    // the top-left corner to (20, 30) puts the bottom edge at 30 + 20 = 50.
    ASSERT_TRUE(SetWindowPos(box, nullptr, 20, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(box, &rect));
    EXPECT_EQ(rect.left, 20);
    EXPECT_EQ(rect.bottom, 50);

    // Checking 1076 in the range 1075 to 1076 clears 1075. Asking for 1077, which is outside the
    // range, fails.
    ASSERT_TRUE(CheckRadioButton(dialog, 1075, 1076, 1076));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1075), 0u);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1076), 1u);
    EXPECT_FALSE(CheckRadioButton(dialog, 1075, 1076, 1077));

    // Messages to the dialog reach its procedure; the controls go with it.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED), 0);
    EXPECT_EQ(seen.messages.back(), WM_COMMAND);
    // Destroying the dialog takes its child controls with it, so the id lookup finds nothing and
    // the old box handle reports not visible.
    ASSERT_TRUE(DestroyWindow(dialog));
    EXPECT_EQ(GetDlgItem(dialog, 1112), nullptr);
    EXPECT_FALSE(IsWindowVisible(box));
    gSeen = nullptr;
}

TEST_F(DialogInputTest, ATimerPostsOneMessageAPeriodOnTheMachinesClock) {
    Seen seen;
    gSeen = &seen;
    HWND dialog = CreateDialogIndirectParamW(nullptr, &kTemplate, nullptr, &recordingProcedure, 0);
    // The timer has a 30 ms period. WM_INITDIALOG is message one, so the fifth WM_TIMER is message
    // six, the first to push the size above five and post the quit. Five periods of 30 ms give the
    // 150 ms the machine's clock must advance.
    ASSERT_EQ(SetTimer(dialog, 1, 30, nullptr), 1u);
    const sim::Time start = machine.now();
    MSG msg{};
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    // WM_INITDIALOG, then five timers quit on the sixth message.
    EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), WM_TIMER), 5);
    EXPECT_EQ(machine.now() - start, 150ms);
    // The first KillTimer removes the timer; the second finds no timer with id 1 and fails.
    EXPECT_TRUE(KillTimer(dialog, 1));
    EXPECT_FALSE(KillTimer(dialog, 1));
    DestroyWindow(dialog);
    gSeen = nullptr;
}

TEST_F(DialogInputTest, AJoystickIsFoundByItsIdAndReadWhileAcquired) {
    // Plugs product 0x0407 on port 1, enumerated before DirectInput is created.
    auto controller = plug(0x0407);
    IDirectInput8W* input = nullptr;
    // A version of 0x0700 is refused with DIERR_INVALIDPARAM; the next call uses
    // DIRECTINPUT_VERSION.
    ASSERT_EQ(DirectInput8Create(nullptr, 0x0700, IID_IDirectInput8W, reinterpret_cast<void**>(&input), nullptr),
              DIERR_INVALIDPARAM);
    ASSERT_EQ(DirectInput8Create(nullptr, DIRECTINPUT_VERSION, IID_IDirectInput8W, reinterpret_cast<void**>(&input),
                                 nullptr),
              DI_OK);
    IDirectInputJoyConfig8* config = nullptr;
    ASSERT_EQ(input->QueryInterface(IID_IDirectInputJoyConfig8, reinterpret_cast<void**>(&config)), S_OK);
    DIJOYCONFIG joy{};
    joy.dwSize = sizeof joy;
    // Only one controller is plugged, so index 1 is not registered, and index 0 yields the
    // instance GUID used to create the device.
    EXPECT_EQ(config->GetConfig(1, &joy, DIJC_GUIDINSTANCE), DIERR_DEVICENOTREG);
    ASSERT_EQ(config->GetConfig(0, &joy, DIJC_GUIDINSTANCE), DI_OK);

    IDirectInputDevice8W* device = nullptr;
    ASSERT_EQ(input->CreateDevice(joy.guidInstance, &device, nullptr), DI_OK);
    DIPROPDWORD vidpid{{sizeof(DIPROPDWORD), sizeof(DIPROPHEADER), 0, DIPH_DEVICE}, 0};
    ASSERT_EQ(device->GetProperty(DIPROP::VIDPID, &vidpid.diph), DI_OK);
    // The high word of the packed value equals the product id passed to plug. The low word matches
    // the vid_3a9c checked in the device path below.
    EXPECT_EQ(vidpid.dwData, 0x04073A9Cu);
    DIPROPGUIDANDPATH path{};
    path.diph.dwSize = sizeof path;
    ASSERT_EQ(device->GetProperty(DIPROP::GUIDANDPATH, &path.diph), DI_OK);
    EXPECT_NE(std::u16string(path.wszPath).find(u"vid_3a9c"), std::u16string::npos);
    DIDEVCAPS caps{};
    caps.dwSize = sizeof caps;
    ASSERT_EQ(device->GetCapabilities(&caps), DI_OK);
    EXPECT_EQ(caps.dwAxes, 3u);
    EXPECT_EQ(caps.dwButtons, 16u);

    DIJOYSTATE state{};
    // A read needs a data format and then acquisition. The null window is refused for an exclusive
    // background level, so the device stays unacquired for the second read.
    EXPECT_EQ(device->GetDeviceState(sizeof state, &state), DIERR_INVALIDPARAM);  // no format yet
    ASSERT_EQ(device->SetDataFormat(&c_dfDIJoystick), DI_OK);
    EXPECT_EQ(device->SetCooperativeLevel(nullptr, DISCL_EXCLUSIVE | DISCL_BACKGROUND), E_INVALIDARG);
    EXPECT_EQ(device->GetDeviceState(sizeof state, &state), DIERR_NOTACQUIRED);
    ASSERT_EQ(device->Acquire(), DI_OK);
    // X, Y and Z get 0xFFFF, 0 and 0x8000. The button mask 0x0005 has bits 0 and 2 set, so buttons
    // 0 and 2 read 0x80 and button 1 reads 0. The settle lets the report arrive before the read,
    // and the point of view reads 0xFFFFFFFF, DirectInput's centred value.
    controller->sendAxes(0xFFFF, 0x0000, 0x8000, 0x0005);
    machine.settle();
    ASSERT_EQ(device->GetDeviceState(sizeof state, &state), DI_OK);
    EXPECT_EQ(state.lX, 0xFFFF);
    EXPECT_EQ(state.lY, 0);
    EXPECT_EQ(state.lZ, 0x8000);
    EXPECT_EQ(state.rgbButtons[0], 0x80);
    EXPECT_EQ(state.rgbButtons[1], 0x00);
    EXPECT_EQ(state.rgbButtons[2], 0x80);
    EXPECT_EQ(state.rgdwPOV[0], 0xFFFFFFFFu);

    // Pulled out: the next read says the input is lost.
    machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
    machine.settle();
    EXPECT_EQ(device->GetDeviceState(sizeof state, &state), DIERR_INPUTLOST);
    // Each Release must drop its object's count to zero before TearDown checks for live objects.
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(config->Release(), 0u);
    EXPECT_EQ(input->Release(), 0u);
}

TEST_F(DialogInputTest, ShellCallsAreRecordedAndAnsweredAsSet) {
    // A web address goes to the browser; a program nobody installed is not found.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ShellExecuteW(nullptr, u"open", u"https://b.example/", u"x", u"C:\\", 1)),
              42u);
    // The web address above got 42, the shell's default answer for it, while a program that was
    // never registered gives SE_ERR_FNF.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ShellExecuteW(nullptr, u"open", u"C:\\b.exe", nullptr, nullptr, 1)),
              std::uintptr_t(SE_ERR_FNF));
    // From here on the shell answers 5, so the next call returns 5.
    win32::setShellResult(system, 5);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ShellExecuteW(nullptr, u"open", u"https://c.example/", nullptr, nullptr, 1)),
              5u);
    // Every call is recorded, the failed one included, so there are three. A null parameters
    // argument is recorded as an empty string.
    auto calls = win32::shellCalls(system);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].file, u"https://b.example/");
    EXPECT_EQ(calls[0].parameters, u"x");
    EXPECT_EQ(calls[2].parameters, u"");
}

}  // namespace

namespace {

TEST_F(DialogInputTest, AFilesVersionRecordIsReadBackWhateverTheCaseOfItsPath) {
    char folder[64];
    // 19 is the length of "C:\Windows\System32" without its terminator. The version is set on
    // Panel.dll there, and the queries below reach it under other spellings of the same path.
    ASSERT_EQ(GetSystemDirectoryA(folder, sizeof folder), 19u);
    win32::setFileVersion(system, std::string(folder) + "\\Panel.dll", 2, 7, 0x1234, 0x0056);
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA("c:\\windows\\system32\\panel.DLL", &handle);
    ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
    // The size call sets the handle to zero. A file with no version set gives a size of 0.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Windows\\System32\\other.dll", nullptr), 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA("C:\\Windows\\System32\\Panel.dll", 0, DWORD(block.size()), block.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    // Only the root block "\" is answered; a StringFileInfo query fails.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &value, &length));
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    auto* info = static_cast<VS_FIXEDFILEINFO*>(value);
    // Major 2 and minor 7 pack into the MS half as 0x00020007; 0x1234 and 0x0056 likewise give
    // 0x12340056.
    EXPECT_EQ(info->dwFileVersionMS, 0x00020007u);
    EXPECT_EQ(info->dwFileVersionLS, 0x12340056u);
}

}  // namespace
