// The display-module check of the bulk driver on emulated devices: one
// product always has the module, most never do, and two ask the device for
// its feature report 0xF2 (firmware version at offset 6, flags at 19). A
// request that fails in any way, including a USB error the send reports as
// success, means no module; a short report reads as zeros.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "devices/generic_bulk_device.h"
#include "kx7bulk/module/bt_module.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "tests/utilities_test_driver.h"

namespace {

constexpr USHORT kVendor = 0x3A9C;

// Builds a feature report 0xF2 of `length` bytes, with the ID in byte 0, the version little-endian
// in bytes 6 and 7, and the flags in byte 19. A field that does not fit is left out, so it reads
// as zero: report(0x0142, 0x01, 8) puts 0x42 at 6 and 0x01 at 7 but has no flags byte.
std::vector<UCHAR> report(USHORT version, UCHAR flags, std::size_t length = 64) {
    std::vector<UCHAR> bytes(length, 0);
    bytes[0] = 0xF2;
    // Both version bytes are written only when byte 7 exists, so a length of 7 carries no version
    // at all.
    if (length > 7) {
        bytes[6] = UCHAR(version);
        bytes[7] = UCHAR(version >> 8);
    }
    if (length > 19) bytes[19] = flags;
    return bytes;
}

class BtModuleScenario : public ::testing::Test {
protected:
    // Driver state is global, so it is reset before each test. Each of the four product IDs then
    // gets a hardware-ID binding to the test service, so plugging any of them loads the driver.
    void SetUp() override {
        uu::driver().reset();
        ASSERT_TRUE(machine.pnp().registerService(uu::kService, &uu::driverEntry));
        for (USHORT product : {0xB371, 0xB370, 0x1000, 0x0401}) {
            pnp::Binding binding;
            binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, product);
            binding.service = uu::kService;
            machine.pnp().addBinding(binding);
        }
    }

    void TearDown() override {
        // After a scheduler failure the unplug and the leak checks are skipped.
        if (machine.scheduler().failed()) return;
        // A test that leaves its device plugged, such as the USB-error one, is unplugged here, so
        // the IRP and pool counts below cover the whole device lifetime.
        if (port && port->connected()) machine.usb().unplug(port);
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // A device of `product` whose feature report 0xF2 is `answer` (none:
    // the request stalls).
    WDFDEVICE plug(USHORT product, std::optional<std::vector<UCHAR>> answer) {
        devices::GenericBulkOptions options;
        options.vendorId = kVendor;
        options.productId = product;
        model = std::make_shared<devices::GenericBulkDevice>(options);
        // Only the request whose wValue is 0x03F2 gets the bytes, with report type 3 in the high
        // byte and ID 0xF2 in the low byte. Without an answer no handler is installed.
        if (answer) {
            model->handle(devices::RequestType::Class, devices::Recipient::Interface, 0x01,
                          [bytes = *answer](const usb::Transfer& transfer) {
                              if (transfer.setup.wValue != 0x03F2) return devices::Reply::stall();
                              return devices::Reply::data(bytes);
                          });
        }
        port = machine.usb().plug(model, 1);
        machine.settle();
        // The driver's device list is read under its mutex. back() is the device this plug added,
        // or null when the driver created none.
        std::lock_guard lk(uu::driver().mutex);
        return uu::driver().devices.empty() ? nullptr : uu::driver().devices.back();
    }

    // Counts on the current model only. plug replaces the model, so each case starts from zero.
    std::size_t reportRequests() const { return model->count(devices::Match::classRequest(0x01)); }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<devices::GenericBulkDevice> model;
    std::shared_ptr<usb::UsbDevice> port;
};

}  // namespace

TEST_F(BtModuleScenario, TheFeatureReportDecidesOnTheTwoProductsThatHaveIt) {
    struct Case {
        const char* what;
        USHORT product;
        std::optional<std::vector<UCHAR>> answer;
        BOOLEAN present;
    };
    const Case cases[] = {
        {"old firmware, flag set", 0xB371, report(0x0141, 0x01), TRUE},
        {"new firmware, flag set", 0xB371, report(0x0142, 0x01), FALSE},
        {"new firmware, flag clear", 0xB370, report(0x0142, 0x00), TRUE},
        {"new firmware, other flag bits only", 0xB370, report(0x0200, 0xFE), TRUE},
        {"stalled request", 0xB371, std::nullopt, FALSE},
        {"short report reads zeros", 0xB371, report(0x0142, 0x01, 8), TRUE},
    };
    for (const Case& c : cases) {
        WDFDEVICE device = plug(c.product, c.answer);
        ASSERT_NE(device, nullptr) << c.what;
        // 2 is neither TRUE nor FALSE, so a call that never writes the result fails the
        // comparison.
        BOOLEAN present = 2;
        EXPECT_EQ(DoesDeviceHaveBTModuleAttached(device, &present), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(present, c.present) << c.what;
        // Exactly one request per case, so a stalled or short answer is not retried.
        EXPECT_EQ(reportRequests(), 1u) << c.what;
        const usb::Transfer sent = model->transfers(devices::Match::classRequest(0x01)).at(0).transfer;
        EXPECT_EQ(sent.setup.bmRequestType, 0xA1) << c.what;  // IN, class, interface
        EXPECT_EQ(sent.setup.wValue, 0x03F2) << c.what;
        EXPECT_EQ(sent.setup.wLength, 64) << c.what;
        // Each case is unplugged and settled before the next, so the next plug starts on an empty
        // port.
        machine.usb().unplug(port);
        machine.settle();
    }
}

// The bus completes the request with success while the device's answer is a
// USB error: still no module.
TEST_F(BtModuleScenario, AUsbErrorBehindASuccessfulSendMeansNoModule) {
    WDFDEVICE device = plug(0xB371, report(0x0100, 0x00));
    ASSERT_NE(device, nullptr);
    // Set after plug, so the fault reaches only the module check's request. The bus completes that
    // request with success while its USBD status is a stall.
    port->setIrpSuccessOnUsbdError(true);
    model->addFault(devices::Match::classRequest(0x01), devices::Fault::withStatus(USBD_STATUS_STALL_PID));
    BOOLEAN present = 2;
    EXPECT_EQ(DoesDeviceHaveBTModuleAttached(device, &present), STATUS_SUCCESS);
    EXPECT_EQ(present, FALSE);
}

TEST_F(BtModuleScenario, OtherProductsAreDecidedWithoutAskingTheDevice) {
    // 0x1000 always has the module and 0x0401 never does. The model still answers 0xF2, so a
    // request count of zero shows that the product ID alone decides.
    for (auto [product, expected] : {std::pair<USHORT, BOOLEAN>{0x1000, TRUE}, {0x0401, FALSE}}) {
        WDFDEVICE device = plug(product, report(0x0100, 0x00));
        ASSERT_NE(device, nullptr);
        BOOLEAN present = 2;
        EXPECT_EQ(DoesDeviceHaveBTModuleAttached(device, &present), STATUS_SUCCESS);
        EXPECT_EQ(present, expected);
        EXPECT_EQ(reportRequests(), 0u);
        machine.usb().unplug(port);
        machine.settle();
    }
}
