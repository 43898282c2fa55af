// The whole road of a firmware update's first step on a HID controller: an
// application asks the controller's raw channel to reboot into its
// bootloader; the controller leaves the bus, the ST bootloader it leaves
// behind arrives on the same port, and the DFU driver works out from the chip
// which product it belongs to.
#include <gtest/gtest.h>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/lifecycle/driver_package.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "devices/dfuse_bootloader_device.h"
#include "devices/dfuse_products.h"
#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "platform/app/process.h"
#include "platform/core/guid.h"
#include "platform/hid/hid_stack.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/wdf/device.h"

namespace {

// The raw child's product interface of the controller below, and the raw
// channel's reboot code.
constexpr GUID kProductInterface = core::guid("{E141F7BC-49D7-8FBE-F4B5-12AFE01CD9E7}");
constexpr ULONG kRebootToDfu = 0x00222008;

TEST(RebootToDfuRoad, AControllerRebootedThroughItsRawChannelComesBackAsItsProductUnderTheDfuDriver) {
    sim::Machine machine;
    ASSERT_TRUE(hid::installHidStack(machine.pnp()));
    ASSERT_TRUE(pelhid::AddHidFilterToHidStack(machine.pnp()));
    ASSERT_TRUE(peldfu::InstallDfuDriverPackage(machine.pnp()));

    const devices::HidProductFacts& facts = *devices::findHidProduct(0x0405);
    devices::HidControllerOptions options;
    USHORT vendorId = 0;
    options.rebootsInto = [&] {
        return devices::MakeChipForApplication(vendorId, facts.productId, facts.bcdDevice);
    };
    auto controller = std::make_shared<devices::HidController>(facts, options);
    vendorId = controller->deviceDescriptor().idVendor;
    std::shared_ptr<usb::UsbDevice> plugged = machine.usb().plug(controller, 1);
    machine.settle();

    {
        app::Process updater(machine.kernel(), "updater");
        auto list = machine.pnp().interfaces().list(kProductInterface);
        ASSERT_EQ(list.size(), 1u);
        app::OpenResult opened = updater.createFile(list.front().userLink);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(updater.deviceIoControl(opened.handle, kRebootToDfu, nullptr, 0, nullptr, 0).status,
                  STATUS_SUCCESS);
        updater.closeHandle(opened.handle);
    }
    machine.settle();

    EXPECT_EQ(controller->rebootCommands(), 1);
    std::shared_ptr<usb::UsbDevice> arrived = machine.usb().rootHub().deviceAt(1);
    ASSERT_NE(arrived, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<devices::DfuSeBootloaderDevice>(arrived->model()), nullptr);
    ASSERT_NE(arrived->pdo()->AttachedDevice, nullptr) << "no driver started on the bootloader";
    peldfu::PFDO_DATA chip = peldfu::DfuDataOf(wdf::Device::of(arrived->pdo()->AttachedDevice));
    ASSERT_NE(chip, nullptr);
    // Identified: no longer the bare bootloader's code 24, and the
    // application it belongs to is the controller that left.
    EXPECT_NE(chip->identity.productCode, 24u);
    EXPECT_EQ(chip->identity.appProductId, facts.productId);
    EXPECT_EQ(chip->identity.appVendorId, vendorId);

    machine.usb().unplug(arrived);
    machine.settle();
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
    EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
}

}  // namespace
