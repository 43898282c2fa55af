// Every controller of the emulated catalogue under the machine's HID stack
// with the filter below it: the filter takes each one, prepares it, builds
// its record and reads its versions the way the device answers them. The
// expectations come from the device's own state, not from the filter's
// tables.
#include <gtest/gtest.h>

#include <memory>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "platform/hid/hid_stack.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace {

class CatalogueUnderFilter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hid::installHidStack(machine.pnp()));
        ASSERT_TRUE(pelhid::AddHidFilterToHidStack(machine.pnp()));
        // The filter's own preparation: the raw child's second identification
        // read (raw_child_scenario_test.cpp) would overwrite what it found.
        const std::string parameters =
            "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PelHidUsbDevLowerKVS\\Parameters";
        machine.kernel().registry().createKey(parameters);
        ASSERT_EQ(machine.kernel().registry().setDword(parameters, "CreateRawDevice", 0), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (machine.scheduler().failed()) return;
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
    sim::Machine machine{kt::seeded()};
};

TEST_F(CatalogueUnderFilter, EveryControllerIsTakenPreparedAndIdentified) {
    for (const devices::HidProductFacts& facts : devices::hidProducts()) {
        SCOPED_TRACE(testing::Message() << std::hex << facts.productId << " rev " << facts.bcdDevice);
        auto model = std::make_shared<devices::HidController>(facts);
        const devices::HidControllerState state = model->state();
        auto plugged = machine.usb().plug(model, 1);
        machine.settle();
        PDEVICE_OBJECT pdo = plugged->pdo();
        ASSERT_NE(pdo, nullptr);
        ASSERT_NE(pdo->AttachedDevice, nullptr);
        pelhid::PDEVICE_EXTENSION filter = pelhid::FilterGetData(wdf::Device::of(pdo->AttachedDevice));
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(InterlockedCompareExchange(&filter->prepared, 0, 0), 1);
        EXPECT_EQ(InterlockedCompareExchange(&filter->capsValid, 0, 0), 1);
        const DEVICE_CAPS2& caps = filter->caps;
        EXPECT_EQ(caps.idVendor, devices::kMakerVendorId);
        EXPECT_EQ(caps.idProduct, facts.productId);
        switch (facts.identification) {
            case devices::HidIdentification::FeatureF2SerialAt8:
                EXPECT_EQ(caps.firmwareVersion, state.w6);
                EXPECT_EQ(filter->currentSerial, state.serial);
                break;
            case devices::HidIdentification::FeatureF1:
                EXPECT_EQ(caps.firmwareVersion, state.w1);
                break;
            case devices::HidIdentification::Feature00:
                // The device sends the version big-endian.
                EXPECT_EQ(caps.firmwareVersion, state.w6);
                break;
            case devices::HidIdentification::WheelBase:
                EXPECT_EQ(caps.versionWord1, state.v1);
                EXPECT_EQ(caps.versionIs32Bit, 1);
                EXPECT_NE(filter->productCode, 12u);  // told apart by its wheel type
                break;
            case devices::HidIdentification::FeatureF2IdAndSerial:
                EXPECT_NE(caps.versionCount, 0u);
                break;
            case devices::HidIdentification::Rim:
                EXPECT_EQ(filter->currentSerial, ~ULONG64(0));
                break;
        }
        machine.usb().unplug(plugged);
        machine.settle();
    }
}

}  // namespace
