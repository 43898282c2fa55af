// A machine with the HID stack installed, HID devices plugged into its USB
// bus and an application process: the pieces the HID stack's tests share.
// Every test ends with its devices unplugged and no IRP or pool left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "devices/hid_device.h"
#include "platform/app/process.h"
#include "platform/hid/hid_stack.h"
#include "platform/hid/hid_types.h"
#include "platform/hid/hid_user.h"
#include "platform/hid/usb_miniport.h"
#include "platform/hid/tests/passthrough_filter.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace ht {

using Bytes = std::vector<UCHAR>;

// A joystick with report IDs: input report 1 (three 16-bit axes, 16 buttons:
// 9 bytes with the ID), output report 2 (4 bytes), feature reports 0xF1 and
// 0xF2 (64 bytes with the ID).
inline const Bytes kJoystickDescriptor = {
    0x05, 0x01, 0x09, 0x04, 0xA1, 0x01,                                      // Joystick, Application
    0x85, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02,  // X Y Z
    0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x75, 0x01, 0x95, 0x10, 0x81, 0x02,  // 16 buttons
    0x06, 0x00, 0xFF, 0x85, 0x02, 0x09, 0x01, 0x75, 0x08, 0x95, 0x03, 0x91, 0x02,  // output 2
    0x85, 0xF1, 0x09, 0x02, 0x95, 0x3F, 0xB1, 0x02,                          // feature F1
    0x85, 0xF2, 0x09, 0x03, 0x95, 0x3F, 0xB1, 0x02,                          // feature F2
    0xC0};
inline constexpr USHORT kInputLength = 9;
inline constexpr USHORT kOutputLength = 4;
inline constexpr USHORT kFeatureLength = 64;

inline devices::HidDeviceOptions joystickOptions(USHORT product = 0x0042) {
    devices::HidDeviceOptions options;
    options.vendorId = 0x1209;
    options.productId = product;
    options.bcdDevice = 0x0123;
    options.manufacturer = u"Test Maker";
    options.product = u"Test Stick";
    options.serial = u"SN-0042";
    options.reportDescriptor = kJoystickDescriptor;
    return options;
}

class HidStackFixture : public ::testing::Test {
protected:
    void SetUp() override { filterRecord().reset(); }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        process.reset();
        for (USHORT port = 1; port <= usb::Bus::kDefaultRootPorts; ++port) {
            if (auto device = machine.usb().rootHub().deviceAt(port)) machine.usb().unplug(device);
        }
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // Puts the pass-through filter under the HID stack of devices with this
    // hardware ID.
    void filterUnder(const std::string& hardwareId) {
        ASSERT_TRUE(hid::addLowerFilter(machine.pnp(), hardwareId, kFilterService, &passthroughFilterEntry));
    }

    std::shared_ptr<usb::UsbDevice> plug(std::shared_ptr<devices::HidDevice> model, USHORT port = 1) {
        auto plugged = machine.usb().plug(std::move(model), port);
        machine.settle();
        return plugged;
    }

    std::vector<std::string> paths() { return hid::hidDevicePaths(machine.pnp()); }

    HANDLE open(const std::string& path) {
        app::OpenResult opened = process->createFile(path);
        EXPECT_TRUE(opened.ok()) << fmt::format("{:#x}", ULONG(opened.status));
        return opened.handle;
    }

    // Opens the only HID collection there is.
    HANDLE openOnly() {
        auto found = paths();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? nullptr : open(found.front());
    }

    static sim::MachineOptions withHidStack() {
        sim::MachineOptions options = kt::seeded();
        options.hidStack = true;
        return options;
    }

    sim::Machine machine{withHidStack()};
    std::optional<app::Process> process{std::in_place, machine.kernel(), "app"};
};

}  // namespace ht
