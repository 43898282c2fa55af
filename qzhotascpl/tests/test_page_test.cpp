// The test page on emulated controllers: its layout per product, the tick,
// the mode switches with their reports, confirmations and block writes, the
// sheet's notifications, links and the update button.
#include <algorithm>

#include "driverutils/axis_mode.h"
#include "platform/core/le.h"
#include "platform/kernel/files.h"
#include "platform/win32/locale_api.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/hotas_share_mem.h"
#include "qzhotascpl/string_table.h"
#include "qzhotascpl/tests/panel_fixture.h"

namespace {

using namespace std::chrono_literals;
using panel_test::PanelFixture;
namespace pc = page_control;
using Bytes = std::vector<UCHAR>;

class TestPage : public PanelFixture {
protected:
    // The mode reports the device took, each cut after `length` bytes.
    static std::vector<Bytes> reports(const devices::HidController& controller, size_t length = 7) {
        // Each report is taken by value, so trimming it leaves the controller's record untouched;
        // reports shorter than `length` are kept whole.
        std::vector<Bytes> out;
        for (Bytes r : controller.modeReports()) {
            r.resize(std::min(r.size(), length));
            out.push_back(std::move(r));
        }
        return out;
    }
};

// Each case opens the page on a fresh device of the product and checks three things: which mode
// controls exist and can be used, the layout's button count, and the two texts every product
// shares.
TEST_F(TestPage, TheLayoutFollowsTheProduct) {
    struct Case {
        USHORT product;
        devices::HidControllerState state;
        int radios;  // 0 hidden, 1 shown disabled, 2 shown enabled
        int checkBox;  // 0 hidden, 1 shown disabled, 2 shown enabled
        std::u16string radio1;
        // The layout's button count, as PageSnapshot reports it.
        int buttons;
    };
    // These versions sit on either side of a threshold: 276 leaves the checkbox of 0x0412 disabled
    // and 277 enables it; f272 and f273 do the same for 0x0413 through w6.
    devices::HidControllerState v276;
    v276.w4 = 276;  // the panel's shown version is its second version
    devices::HidControllerState v277;
    v277.w4 = 277;
    devices::HidControllerState f272;
    f272.w6 = 272;
    devices::HidControllerState f273;
    f273.w6 = 273;
    // With virtualButtons reset, the checkbox of 0x0407 still shows but stays disabled.
    devices::HidControllerState unknown;
    unknown.virtualButtons.reset();
    // The radio text doubles the ampersand because a dialog control shows && as one literal
    // ampersand.
    const Case cases[] = {
        {0x0405, {}, 1, 0, u"Pilot", 17},
        {0x0407, {}, 1, 2, u"Q-Eng 1&&2", 17},
        {0x0407, unknown, 1, 1, u"Q-Eng 1&&2", 17},
        {0x0412, v276, 0, 1, u"", 64},
        {0x0412, v277, 0, 2, u"", 64},
        {0x0413, f272, 0, 1, u"", 43},
        {0x0413, f273, 0, 2, u"", 43},
        {0x0415, {}, 0, 2, u"", 19},
        {0x0416, {}, 2, 0, u"RIGHT-HANDED", 33},
        {0xB10A, {}, 1, 0, u"RIGHT-HANDED", 16},
        {0xB683, {}, 2, 0, u"4/6 Axis Mode", 12},
        {0xB68D, {}, 2, 0, u"4/6 Axis Mode", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        auto controller = openPage(c.product, c.state);
        EXPECT_EQ(visible(pc::kRadio1), c.radios != 0);
        if (c.radios != 0) {
            EXPECT_EQ(enabled(pc::kRadio1), c.radios == 2);
            EXPECT_EQ(text(pc::kRadio1), c.radio1);
        }
        EXPECT_EQ(visible(pc::kCheckBox), c.checkBox != 0);
        if (c.checkBox != 0) {
            EXPECT_EQ(enabled(pc::kCheckBox), c.checkBox == 2);
        }
        EXPECT_EQ(PageSnapshot().layout.buttons, c.buttons);
        EXPECT_EQ(text(pc::kPanelVersion), u"Control Panel: 1.12");
        EXPECT_EQ(text(pc::kUpdate), u"Check\nfor Update");
        // Closing the page, unplugging the device at port 1 and letting the machine settle leaves
        // the bus empty for the next case's openPage.
        host.close();
        machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
        machine.settle();
    }
}

TEST_F(TestPage, TheQuadrantsVariantsAndThePedalsThrottleModeComeFromTheDevice) {
    // A throttle mode byte of 0x00 makes the page open with the second throttle radio checked.
    devices::HidControllerState mode2;
    mode2.throttleModeByte = 0x00;
    auto pedals = openPage(0x0405, mode2);
    EXPECT_TRUE(checked(pc::kThrottle2));
    EXPECT_EQ(text(pc::kThrottleCaption), u"Throttle mode:");
    click(pc::kThrottle1);
    // The click sends its report at once; the first radio is then checked after the page has run
    // for 300 ms.
    EXPECT_EQ(reports(*pedals).back(), (Bytes{0xF2, 0x4F, 0x04, 0x05, 0x24, 0x01, 0xFF}));
    host.run(300);
    EXPECT_TRUE(checked(pc::kThrottle1));
    host.close();
    machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
    machine.settle();

    // The maker's second quadrant shows as 0x0407 with the second radio.
    auto quadrant = openPage(0x0408);
    // The variant opens with its second radio checked, and that radio cannot be changed.
    EXPECT_TRUE(checked(pc::kRadio2));
    EXPECT_FALSE(enabled(pc::kRadio2));
    EXPECT_EQ(text(pc::kFirmware), u"Firmware:  4.05");
}

// The first 100 ms give one full redraw, and another 100 ms with no input add no element draws.
TEST_F(TestPage, EachTickDrawsOnlyWhatChangedAndAFailedReadClosesTheSheet) {
    auto controller = openPage(0x0407);
    host.run(100);
    PageView before = PageSnapshot();
    EXPECT_EQ(before.fullRedraws, 1u);
    const unsigned draws = before.elementDraws;
    host.run(100);
    EXPECT_EQ(PageSnapshot().elementDraws, draws);  // nothing moved

    // 0xFFFF reads as 100 %, 0x0000 as 0 % and 0x8000 (32768) as 50 %, which Z already showed; so
    // only X, Y and the buttons (low mask 3) are redrawn.
    controller->sendAxes(0xFFFF, 0x0000, 0x8000, 0x0003);
    host.run(60);
    PageView after = PageSnapshot();
    EXPECT_EQ(after.axes[size_t(Axis::X)], 100);
    EXPECT_EQ(after.axes[size_t(Axis::Y)], 0);
    EXPECT_EQ(after.axes[size_t(Axis::Z)], 50);  // as it was
    EXPECT_EQ(after.buttonsLow, 3u);
    // The X and Y bars and the buttons: three elements.
    EXPECT_EQ(after.elementDraws, draws + 3);

    // Inactive, the axes read 50.
    SendMessageW(host.page(), WM_ACTIVATE, WA_INACTIVE, 0);
    // While the page is inactive the axes show 50 whatever the device sends; after reactivation
    // the last input, X at 100, shows again.
    host.run(60);
    EXPECT_EQ(PageSnapshot().axes[size_t(Axis::X)], 50);
    SendMessageW(host.page(), WM_ACTIVATE, WA_ACTIVE, 0);
    host.run(60);
    EXPECT_EQ(PageSnapshot().axes[size_t(Axis::X)], 100);

    // Right after the unplug the page does not ask to close; within the next second of ticks a
    // failed read requests the close and marks the page as closing.
    machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
    machine.settle();
    EXPECT_FALSE(host.closeRequested());
    host.run(1000);
    EXPECT_TRUE(host.closeRequested());
    EXPECT_TRUE(PageSnapshot().closing);
}

// For each product with axis mode radios, the second radio sends its report and the device takes
// mode 1. The shared block then holds 1 at the product's own offset, along with the product's
// change flag. The first radio then sends mode 0; 0xB687 has no radios and is only opened and
// closed.
TEST_F(TestPage, TheAxisModeRadiosSendTheSharedByteAndPublishOnlyTheProductsOwnValue) {
    struct Case {
        USHORT product;
        Bytes second;  // what the second radio sends
        // The byte offset in the shared block of the 32-bit little-endian mode value published for
        // this product.
        size_t offset;
        // The change flag the block must carry after the write.
        DWORD flag;
    };
    const Case cases[] = {
        {0xB683, {0xF1, 0x01, 0x00, axis_mode::kMode1Value}, 36, kSlot1AxisModeChanged},
        {0xB67C, {0xF1, 0x01, 0x00, axis_mode::kMode1Value}, 0, kSlot0AxisModeChanged},
        {0xB68D, {0xF2, 0x4F, 0x04, 0x02, 0x01}, 72, kUpdateDeviceAxisModeChanged},
        {0xB687, {}, 0, 0},  // no radios
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        // A second opener of the shared memory, with no flags and no callback, that only reads
        // what the page publishes.
        CQzHotasShareMem reader;
        ASSERT_TRUE(reader.Create(0, nullptr, nullptr));
        auto controller = openPage(c.product);
        if (!c.second.empty()) {
            const sim::Time start = machine.now();
            click(pc::kRadio2);
            // Only the first c.second.size() bytes of the last report are compared.
            EXPECT_EQ(reports(*controller, c.second.size()).back(), c.second);
            if (c.product != 0xB68D) {
                // For every product except 0xB68D, the click takes exactly 20 ms of simulated
                // time.
                EXPECT_EQ(machine.now() - start, 20ms);
            }
            EXPECT_TRUE(checked(pc::kRadio2));
            EXPECT_EQ(controller->state().axisMode, 1);
            HotasSharedBlock* block = reader.GetAccessToShareMem();
            ASSERT_NE(block, nullptr);
            const auto* bytes = reinterpret_cast<const UCHAR*>(block);
            EXPECT_EQ(core::loadLe<ULONG>(bytes + c.offset), 1u);
            EXPECT_EQ(block->changeFlags, c.flag);
            reader.FreeAccessToShareMem();
            click(pc::kRadio1);
            const Bytes first = reports(*controller).back();
            // For 0xB68D the first radio's mode sits in byte 4 as 0x00; for the other products it
            // sits in byte 3 as kMode0Value.
            EXPECT_EQ(first[c.product == 0xB68D ? 4 : 3], c.product == 0xB68D ? 0x00 : axis_mode::kMode0Value);
            EXPECT_EQ(controller->state().axisMode, 0);
        }
        host.close();
        reader.Release();
        machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
        machine.settle();
    }
}

// A publish for the slot of other products leaves the radios alone. A publish for slot 1 moves the
// page of 0xB683 to mode 1 after its next ticks, and the page sends no report of its own.
TEST_F(TestPage, TheModeCallbackFollowsOnlyTheProductsOwnOffset) {
    auto controller = openPage(0xB683);
    EXPECT_TRUE(checked(pc::kRadio1));
    CQzHotasShareMem service;
    ASSERT_TRUE(service.Create(0, nullptr, nullptr));
    // Slot 0 belongs to other products: the page stays.
    ASSERT_TRUE(service.PublishAxisMode(kSlot0AxisModeChanged, 1));
    host.run(400);
    EXPECT_TRUE(checked(pc::kRadio1));
    ASSERT_TRUE(service.PublishAxisMode(kSlot1AxisModeChanged, 1));
    host.run(400);
    EXPECT_TRUE(checked(pc::kRadio2));
    EXPECT_EQ(PageSnapshot().axisMode, 1u);
    // The page told nothing to the device: the service sends its own.
    EXPECT_TRUE(controller->modeReports().empty());
    host.close();
    service.Release();
}

TEST_F(TestPage, VirtualButtonsOnTheQuadrantWaitForApplyAndAreConfirmedOnTheClock) {
    devices::HidControllerState state;
    // The device shows the new virtual button state one status read late.
    state.virtualButtonsLag = 1;
    auto controller = openPage(0x0407, state);
    EXPECT_FALSE(checked(pc::kCheckBox));
    HWND apply = GetDlgItem(host.sheet(), IDC_PROPSHEET_APPLY);
    EXPECT_FALSE(IsWindowEnabled(apply));
    // Ticking the box only enables Apply; the device gets nothing until PSN_APPLY.
    click(pc::kCheckBox);
    EXPECT_TRUE(IsWindowEnabled(apply));
    EXPECT_TRUE(controller->modeReports().empty());  // nothing before Apply

    const sim::Time start = machine.now();
    host.notify(PSN_APPLY);
    // Each try pauses twice 100 ms; the status is read at most every
    // 250 ms, so the device's second read (the one that shows the new
    // state) comes at the fourth try.
    EXPECT_EQ(reports(*controller, 5), std::vector<Bytes>(4, Bytes{0xF2, 0x4F, 0x04, 0x0C, 0x00}));
    // Four tries of two 100 ms pauses each: 4 × 200 ms = 800 ms.
    EXPECT_EQ(machine.now() - start, 800ms);
    EXPECT_EQ(controller->state().virtualButtons, true);
    EXPECT_EQ(PageSnapshot().checkApplied, true);

    // Cancel after Apply sends the state read at the start back.
    host.notify(PSN_QUERYCANCEL);
    // The cancel report carries 0x01 where the applied reports carried 0x00, and the device's
    // virtualButtons return to false.
    EXPECT_EQ(reports(*controller, 5).back(), (Bytes{0xF2, 0x4F, 0x04, 0x0C, 0x01}));
    EXPECT_EQ(controller->state().virtualButtons, false);
}

TEST_F(TestPage, VirtualButtonsThatNeverConfirmGiveUpAfterSixTries) {
    devices::HidControllerState state;
    // 0x0120 is 288, above the 277 at which the checkbox of 0x0412 becomes enabled, so the click
    // takes effect.
    state.w4 = 0x0120;
    // A lag of 100 reads means no try within the page's limit sees the new state.
    state.virtualButtonsLag = 100;
    auto controller = openPage(0x0412, state);
    click(pc::kCheckBox);
    const sim::Time start = machine.now();
    host.notify(PSN_APPLY);
    EXPECT_EQ(reports(*controller, 5), std::vector<Bytes>(6, Bytes{0xF2, 0x4F, 0x04, 0x0D, 0x01}));
    // Six tries of 200 ms each give 1200 ms, after which the page stops trying.
    EXPECT_EQ(machine.now() - start, 1200ms);
}

TEST_F(TestPage, TheDeadZoneIsWrittenAtOnceAndReadBackUntilItHolds) {
    devices::HidControllerState state;
    state.deadZoneWritesLost = 2;
    auto controller = openPage(0x0415, state);
    EXPECT_FALSE(checked(pc::kCheckBox));
    // The lost-write count is set again just before the click, so two of the click's writes are
    // lost whatever opening the page did.
    controller->setState([&] {
        devices::HidControllerState s = controller->state();
        s.deadZoneWritesLost = 2;
        return s;
    }());
    const size_t before = controller->modeReports().size();
    click(pc::kCheckBox);
    std::vector<Bytes> sent = reports(*controller, 6);
    // Drops the reports sent before the click, keeping only those the click caused.
    sent.erase(sent.begin(), sent.begin() + ptrdiff_t(before));
    const Bytes write{0xF1, 0x03, 0x72, 0x02, 0x00, 0x70};
    const Bytes select{0xF1, 0x04, 0x72, 0x00, 0x00, 0x00};
    // Two writes lost, the third holds; then the page's own read-back.
    EXPECT_EQ(sent, (std::vector<Bytes>{write, select, write, select, write, select, select}));
    EXPECT_TRUE(checked(pc::kCheckBox));
    EXPECT_EQ(PageSnapshot().checkApplied, true);
}

TEST_F(TestPage, HandednessIsSentAndClosesTheSheet) {
    auto controller = openPage(0x0416);
    // The second handedness radio sends its report, the device turns left-handed, and within 100
    // ms the page asks the sheet to close.
    click(pc::kRadio2);
    EXPECT_EQ(reports(*controller, 5).back(), (Bytes{0xF2, 0x4F, 0x04, 0x0E, 0x01}));
    EXPECT_TRUE(controller->state().leftHanded);
    host.run(100);
    EXPECT_TRUE(host.closeRequested());
}

TEST_F(TestPage, EnterMovesTheFocusInsteadOfClosingTheSheet) {
    openPage(0x0407);
    // 0x0100 is WM_KEYDOWN and 13 is VK_RETURN; the page rewrites the key to VK_TAB (9) and lets
    // key 65 pass unchanged.
    MSG key{host.page(), 0x0100, 13, 0, 0};
    host.notify(PSN_TRANSLATEACCELERATOR, reinterpret_cast<LPARAM>(&key));
    EXPECT_EQ(key.wParam, 9u);
    MSG other{host.page(), 0x0100, 65, 0, 0};
    host.notify(PSN_TRANSLATEACCELERATOR, reinterpret_cast<LPARAM>(&other));
    EXPECT_EQ(other.wParam, 65u);
}

TEST_F(TestPage, TheUpdateButtonStartsTheWebUpdaterOnlyWhenEverythingIsThere) {
    machine.kernel().files().writeFile("\\??\\C:\\Pellmar\\Updater\\plWebUpdater.exe", std::string_view("MZ"));
    setString(HKEY_LOCAL_MACHINE, "Software\\Pellmar\\WebUpdater", "msgPath", "C:\\Wrong");
    // The launched file lies under the current user's msgPath, not the machine's, so the current
    // user's value is the one used.
    setString(HKEY_CURRENT_USER, "Software\\Pellmar\\WebUpdater", "msgPath", "C:\\Pellmar\\Updater");
    setString(HKEY_LOCAL_MACHINE, "Software\\Pellmar\\WebUpdater\\QarrowHotas", "ftpserver", "ftp.example");
    // An empty ftppath keeps the button disabled; the current user's non-empty ftppath set below
    // enables it.
    setString(HKEY_LOCAL_MACHINE, "Software\\Pellmar\\WebUpdater\\QarrowHotas", "ftppath", "");
    plug(0x0407);
    ASSERT_EQ(host.open(0), S_OK);
    EXPECT_FALSE(enabled(pc::kUpdate));  // ftppath empty
    host.close();

    setString(HKEY_CURRENT_USER, "Software\\Pellmar\\WebUpdater\\QarrowHotas", "ftppath", "/hotas/");
    ASSERT_EQ(host.open(0), S_OK);
    EXPECT_TRUE(enabled(pc::kUpdate));
    click(pc::kUpdate);
    std::vector<win32::ShellCall> calls = win32::shellCalls(system);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].verb, u"open");
    EXPECT_EQ(calls[0].file, u"C:\\Pellmar\\Updater\\plWebUpdater.exe");
    // The server and the path are each quoted, and the working folder is the parent of the
    // updater's folder.
    EXPECT_EQ(calls[0].parameters, u"\"ftp.example\" \"/hotas/\"");
    EXPECT_EQ(calls[0].directory, u"C:\\Pellmar");
    // 1 is SW_SHOWNORMAL.
    EXPECT_EQ(calls[0].show, 1);

    // Already running: not started again.
    WNDCLASSEXA dialogClass{};
    // A top-level window of dialog class #32770 with the updater's title makes the page treat the
    // updater as running, so a second click launches nothing.
    dialogClass.cbSize = sizeof dialogClass;
    dialogClass.lpfnWndProc = &DefWindowProcA;
    dialogClass.lpszClassName = "#32770";
    ASSERT_NE(RegisterClassExA(&dialogClass), 0);
    HWND running = CreateWindowExA(0, "#32770", "Pellmar WebUpdater", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(running, nullptr);
    click(pc::kUpdate);
    EXPECT_EQ(win32::shellCalls(system).size(), 1u);
    DestroyWindow(running);
}

TEST_F(TestPage, TheLinksOpenTheBrowserFromItsRegisteredCommand) {
    setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\http\\shell\\open\\command", "",
              "\"C:\\Program Files\\Browser\\browser.exe\" -- \"%1\"");
    openPage(0x0407);
    // The browser path is the quoted first token of the http open command, with the arguments
    // after it dropped.
    EXPECT_EQ(PageSnapshot().browserPath, u"C:\\Program Files\\Browser\\browser.exe");
    const HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
    SetCursor(nullptr);
    // Away from the link the cursor is left as it was; over the link at (400, 360) it becomes the
    // hand.
    SendMessageW(host.page(), WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
    EXPECT_EQ(GetCursor(), nullptr);
    SendMessageW(host.page(), WM_MOUSEMOVE, 0, MAKELPARAM(400, 360));
    EXPECT_EQ(GetCursor(), hand);
    // Releasing the button over the link at (400, 400) runs the browser with the support address
    // as its only parameter.
    SendMessageW(host.page(), WM_LBUTTONUP, 0, MAKELPARAM(400, 400));
    std::vector<win32::ShellCall> calls = win32::shellCalls(system);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, u"C:\\Program Files\\Browser\\browser.exe");
    EXPECT_EQ(calls[0].parameters, std::u16string(kSupportAddress));
    host.close();

    // A quote never closed: no browser, links inactive.
    setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\http\\shell\\open\\command", "", "\"C:\\broken.exe -- %1");
    ASSERT_EQ(host.open(0), S_OK);
    EXPECT_EQ(PageSnapshot().browserPath, u"");
}

TEST_F(TestPage, ARussianUserGetsTheRussianColumn) {
    // With UI language 0x0419 the page title is string 0 of column 6.
    win32::setUserUILanguage(system, 0x0419);
    openPage(0x0407);
    EXPECT_EQ(std::u16string(host.pageInfo()->lpwszPageTitle), LocalizedTemplate(6, 0));
}

}  // namespace
