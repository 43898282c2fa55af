// The fixture of the transport's scenarios: the bulk test driver with its
// reader running, bound to an emulated classic-bootloader controller or a
// second-family controller at full speed, and the virtual time commands take.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "devices/classic_bootloader_device.h"
#include "devices/second_family_device.h"
#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace transport_scenario {

using namespace std::chrono_literals;
using devices::ClassicBootloaderDevice;
using devices::SecondFamilyDevice;

// kVendor and kProduct are used both in the emulated device's bus options and in the PnP binding
// id built in SetUp. If they differed, no driver would bind and plugModel's assertion would fail.
inline constexpr USHORT kVendor = 0x1209;
inline constexpr USHORT kProduct = 0x0007;
// The emulated device's bulk-out endpoint, which tests match to put faults on frames sent to the
// device.
inline constexpr UCHAR kOut = devices::GenericBulkDevice::kBulkOut;

// SetUp registers the test driver's service and binding before any device exists. A test then
// plugs exactly one controller, through plugClassic or plugSecondFamily, and TearDown checks that
// nothing is left over.
class TransportScenario : public ::testing::Test {
protected:
    void SetUp() override {
        // bt::reset clears settings from the previous test before this test's capabilities are
        // set.
        bt::reset();
        bt::settings().recordPackets = true;
        bt::settings().capabilities.bulkBootloader = TRUE;
        bt::settings().capabilities.bulkWrite = TRUE;
        ASSERT_TRUE(machine.pnp().registerService(bt::kService, &bt::driverEntry));
        pnp::Binding binding;
        // {:04X} pads to four upper-case hex digits, so 0x1209 and 0x0007 give the id
        // "USB\VID_1209&PID_0007".
        binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, kProduct);
        binding.service = bt::kService;
        machine.pnp().addBinding(binding);
    }

    void TearDown() override {
        // After a scheduler failure the checks are skipped, because the machine's state can no
        // longer be relied on.
        if (machine.scheduler().failed()) return;
        if (device != nullptr) {
            // Only the capture buffers hold bulk buffers between commands.
            EXPECT_EQ(kx7bulk::BulkReferences(fdo()), fdo()->captureFree.count + fdo()->captureFilled.count);
        }
        // Only a device still at port 1 is unplugged. A test that removed it itself (and set
        // device to null) skips both this and the reference check.
        if (auto plugged = machine.usb().rootHub().deviceAt(1)) machine.usb().unplug(plugged);
        machine.settle();
        // Unplugging and settling must come first, so that every IRP and pool block of the removed
        // device is already released when these counts are taken.
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // The bus ids are forced whatever the caller passed, and the answer length is copied from the
    // driver's configuration so that device and driver agree on it.
    void plugClassic(devices::ClassicBootloaderOptions options = {}) {
        options.bus.vendorId = kVendor;
        options.bus.productId = kProduct;
        options.answerLength = bt::settings().configuration.answerLength;
        classic = std::make_shared<ClassicBootloaderDevice>(options);
        plugModel(classic);
    }

    void plugSecondFamily(devices::SecondFamilyOptions options = {}) {
        options.bus.vendorId = kVendor;
        options.bus.productId = kProduct;
        family = std::make_shared<SecondFamilyDevice>(options);
        plugModel(family);
    }

    // This is valid only after a plug has set device.
    kx7bulk::PFDO_DATA fdo() { return kx7bulk::FdoGetData(device); }

    // Virtual milliseconds since `start`.
    double msSince(sim::Time start) {
        // Subtracting two virtual times, converted to fractional milliseconds.
        return std::chrono::duration<double, std::milli>(machine.now() - start).count();
    }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<ClassicBootloaderDevice> classic;
    std::shared_ptr<SecondFamilyDevice> family;
    std::shared_ptr<usb::UsbDevice> port;
    WDFDEVICE device = nullptr;

private:
    // Settling lets the PnP manager bind the test driver. The driver's last created device is then
    // taken, and the assertion stops the test if none was bound.
    void plugModel(std::shared_ptr<devices::GenericBulkDevice> model) {
        port = machine.usb().plug(model, 1);
        machine.settle();
        device = bt::lastDevice();
        ASSERT_NE(device, nullptr);
    }
};

// A product with a 16-bit map: flash 0x0000-0x1FFF (application from
// 0x1000, 8-byte aligned writes), EEPROM 0xF000-0xF0FF, 8-byte blocks.
inline kx7bulk::COMMAND_CAPABILITIES classicMap() {
    // The zero-initialised record leaves every field not set here at 0.
    kx7bulk::COMMAND_CAPABILITIES c{};
    c.flashStartAddress = 0x0000;
    c.flashEndAddress = 0x1FFF;
    c.appStartAddress = 0x1000;
    c.flashMaxTransfer = 8;
    c.flashAddressUnit = 1;
    c.flashWriteAlignMask = 7;
    c.eepromSpaceSupported = TRUE;
    c.eepromStartAddress = 0xF000;
    c.eepromEndAddress = 0xF0FF;
    c.eepromMaxTransfer = 8;
    c.eepromAddressUnit = 1;
    return c;
}

}  // namespace transport_scenario
