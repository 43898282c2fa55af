// A machine with the HID stack, the user mode, a control-panel process and
// the control panel's host of the extension, and controllers plugged on its
// bus. Every test ends with the page closed, the devices gone, and no COM
// object, game-controller object or local-heap block left.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/control_panel_host.h"
#include "platform/win32/debug_heap_api.h"
#include "platform/win32/dialog_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/system.h"
#include "platform/win32/version_api.h"
#include "qzhotascpl/com_server.h"
#include "qzhotascpl/page_layout.h"
#include "qzhotascpl/test_page.h"

namespace panel_test {

inline sim::MachineOptions withHidStack() {
    // The seeded machine options, with the HID stack added.
    sim::MachineOptions options = kt::seeded();
    options.hidStack = true;
    return options;
}

inline win32::ProcessOptions controlPanelProcess() {
    win32::ProcessOptions options;
    // The process runs with rundll32's image path, the process a control panel runs in.
    options.imagePath = "C:\\Windows\\System32\\rundll32.exe";
    return options;
}

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DllProcessAttach(reinterpret_cast<HINSTANCE>(0x180000000));
        // The extension DLL in the system directory gets a file version before any test opens the
        // page.
        win32::setFileVersion(system, std::string(win32::kSystemDirectory) + "\\qzhotascpl.dll", 1, 12, 0x0203, 4);
    }

    void TearDown() override {
        // The page is closed before the devices are unplugged.
        host.close();
        // After a scheduler failure, the unplugging, settling and leak checks are skipped.
        if (machine.scheduler().failed()) return;
        // Ports are numbered from 1 up to and including kDefaultRootPorts.
        for (USHORT port = 1; port <= usb::Bus::kDefaultRootPorts; ++port) {
            if (auto device = machine.usb().rootHub().deviceAt(port)) machine.usb().unplug(device);
        }
        // Settling lets the removals finish before any leftover object is counted.
        machine.settle();
        EXPECT_EQ(win32::liveGameControllerObjects(), 0);
        EXPECT_EQ(ServerObjectCount(), 0);
        EXPECT_EQ(win32::liveLocalAllocations(), 0);
    }

    std::shared_ptr<devices::HidController> plug(USHORT productId, devices::HidControllerState state = {},
                                                 USHORT port = 1) {
        const devices::HidProductFacts* facts = devices::findHidProduct(productId);
        // The product catalogue is searched first and the joystick list only when it has no entry.
        if (facts == nullptr) facts = devices::findHidJoystick(productId);
        EXPECT_NE(facts, nullptr) << std::hex << productId;
        devices::HidControllerOptions options;
        options.state = state;
        auto controller = std::make_shared<devices::HidController>(*facts, options);
        machine.usb().plug(controller, port);
        // The machine is settled so the device is enumerated before the caller uses it.
        machine.settle();
        return controller;
    }

    // Plugs the controller and opens its page.
    std::shared_ptr<devices::HidController> openPage(USHORT productId, devices::HidControllerState state = {}) {
        auto controller = plug(productId, state);
        // The page is opened for joystick 0.
        EXPECT_EQ(host.open(0), S_OK);
        return controller;
    }

    HWND item(int id) { return GetDlgItem(host.page(), id); }
    std::u16string text(int id) { return GetWindowTextW(item(id)); }
    bool visible(int id) { return IsWindowVisible(item(id)) != FALSE; }
    bool enabled(int id) { return IsWindowEnabled(item(id)) != FALSE; }
    bool checked(int id) { return IsDlgButtonChecked(host.page(), id) == BST_CHECKED; }
    // WM_COMMAND alone does not toggle a check box, so its state is flipped first. Other buttons
    // only receive the BN_CLICKED notification.
    void click(int id) {
        if (id == page_control::kCheckBox) {
            CheckDlgButton(host.page(), id, checked(id) ? BST_UNCHECKED : BST_CHECKED);
        }
        SendMessageW(host.page(), WM_COMMAND, MAKEWPARAM(WORD(id), BN_CLICKED), LPARAM(item(id)));
    }

    void setString(HKEY root, const char* key, const char* name, const std::string& value) {
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr), ERROR_SUCCESS);
        // The size includes the terminating null, as REG_SZ data should.
        ASSERT_EQ(RegSetValueExA(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 DWORD(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(opened);
    }

    // Members are built in declaration order, each on the one before it: machine, system, process,
    // scope, host. They are destroyed in reverse, so the host goes first.
    sim::Machine machine{withHidStack()};
    win32::System system{machine};
    win32::Process process{system, "control", controlPanelProcess()};
    win32::Process::Scope scope{process};
    // The host reaches the extension through its DllGetClassObject, its dialog resources and the
    // sheet's class id.
    win32::ControlPanelHost host{&DllGetClassObject, &ModuleDialogResource, CLSID_QzHotasPropSheet};
};

}  // namespace panel_test
