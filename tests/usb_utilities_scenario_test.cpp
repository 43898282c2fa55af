// The shared driver utilities in a driver on emulated USB devices: vendor
// and class requests with and without data, a request that never answers
// (time-out, then the cancel), the descriptor query, port reset and cycle,
// and the topology comparison across hubs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devices/generic_bulk_device.h"
#include "devices/malformed_configuration.h"
#include "driverutils/descriptor_walker.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "driverutils/usb_topology.h"
#include "driverutils/usbdi_interface.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "tests/utilities_test_driver.h"

using namespace std::chrono_literals;

namespace {

constexpr USHORT kVendor = 0x3A9C;
constexpr USHORT kProduct = 0xB363;  // product code 3

std::shared_ptr<devices::GenericBulkDevice> stick() {
    devices::GenericBulkOptions options;
    options.vendorId = kVendor;
    options.productId = kProduct;
    options.product = u"Stick";
    return std::make_shared<devices::GenericBulkDevice>(options);
}

class UsbUtilitiesScenario : public ::testing::Test {
protected:
    void SetUp() override {
        uu::driver().reset();
        ASSERT_TRUE(machine.pnp().registerService(uu::kService, &uu::driverEntry));
        pnp::Binding binding;
        binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, kProduct);
        binding.service = uu::kService;
        machine.pnp().addBinding(binding);
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        for (const auto& device : plugged) {
            if (device->connected()) machine.usb().unplug(device);
        }
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // Plugs the model and returns the framework device the driver prepared.
    WDFDEVICE plug(std::shared_ptr<devices::GenericBulkDevice> model, usb::Hub& hub, USHORT port) {
        auto device = machine.usb().plug(model, hub, port);
        plugged.push_back(device);
        machine.settle();
        EXPECT_EQ(device->operation()->status(), STATUS_SUCCESS);
        std::lock_guard lk(uu::driver().mutex);
        return uu::driver().devices.empty() ? nullptr : uu::driver().devices.back();
    }
    WDFDEVICE plug(std::shared_ptr<devices::GenericBulkDevice> model) {
        return plug(std::move(model), machine.usb().rootHub(), 1);
    }

    std::vector<km::EventLogEntry> events() { return machine.kernel().eventLog().entries(); }

    sim::Machine machine{kt::seeded()};
    std::vector<std::shared_ptr<usb::UsbDevice>> plugged;
};

}  // namespace

TEST_F(UsbUtilitiesScenario, VendorAndClassRequestsReachTheDeviceAsSent) {
    auto model = stick();
    model->addEchoRequest(0x21);
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);

    // OUT with data, then IN with data: the device echoes what it kept.
    std::vector<UCHAR> out = {1, 2, 3};
    ULONG transferred = 0;
    USBD_STATUS usbd = -1;
    EXPECT_EQ(driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, 0x21, 0x1234, 0x0002, 0,
                                                        out.data(), nullptr, ULONG(out.size()), &transferred, 500,
                                                        &usbd, FALSE),
              STATUS_SUCCESS);
    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(transferred, 3u);
    std::vector<UCHAR> in(16);
    EXPECT_EQ(driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, 0x21, 0, 0,
                                                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, in.data(),
                                                        nullptr, ULONG(in.size()), &transferred, 500, &usbd, FALSE),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(std::vector<UCHAR>(in.begin(), in.begin() + 3), out);

    // Without data, and a class request to the interface.
    EXPECT_EQ(driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, 0x21, 7, 8, 0, nullptr,
                                                        nullptr, 0, &transferred, 500, &usbd, FALSE),
              STATUS_SUCCESS);
    model->handle(devices::RequestType::Class, devices::Recipient::Interface, 0x0A,
                  [](const usb::Transfer&) { return devices::Reply::ok(); });
    EXPECT_EQ(driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_CLASS_INTERFACE, 0x0A, 0, 0, 0, nullptr,
                                                        nullptr, 0, &transferred, 500, &usbd, FALSE),
              STATUS_SUCCESS);

    std::vector<std::pair<UCHAR, UCHAR>> setups;  // bmRequestType, bRequest of the requests above
    for (const auto& record : model->transfers()) {
        const USB_SETUP_PACKET& setup = record.transfer.setup;
        if (record.transfer.type == usb::EndpointType::Control && (setup.bRequest == 0x21 || setup.bRequest == 0x0A) &&
            (setup.bmRequestType & 0x60) != 0) {
            setups.emplace_back(setup.bmRequestType, setup.bRequest);
        }
    }
    EXPECT_EQ(setups, (std::vector<std::pair<UCHAR, UCHAR>>{{0x40, 0x21}, {0xC0, 0x21}, {0x40, 0x21}, {0x21, 0x0A}}));
    EXPECT_TRUE(events().empty());
}

TEST_F(UsbUtilitiesScenario, ARequestThatNeverAnswersTimesOutIsCancelledAndLeavesOneEvent) {
    auto model = stick();
    model->addFault(devices::Match::vendor(0x30), devices::Fault::neverAnswer());
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);

    const sim::Time before = machine.now();
    ULONG transferred = 99;
    USBD_STATUS usbd = 0;
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, 0x30, 0, 0, 0,
                                                               nullptr, nullptr, 0, &transferred, 200, &usbd, FALSE);
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine.now() - before, 200ms);
    EXPECT_EQ(usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(model->counters().cancels, 1u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].messageId, 0xC008000Eu);
    EXPECT_NE(events()[0].text.find("ERRORWDF: bR:0x30"), std::string::npos) << events()[0].text;

    // The same through an IRP of the utilities' own: the wait times out, the
    // IRP is cancelled and its final status is the result.
    model->addFault(devices::Match::standard(USB_REQUEST_GET_DESCRIPTOR).withValue(0x0600),
                    devices::Fault::neverAnswer());
    UCHAR qualifier[10] = {};
    ULONG returned = 0;
    status = driverutils::GetUSBDescriptor(device, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0, qualifier,
                                           sizeof(qualifier), &returned, 500, &usbd);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(model->counters().cancels, 2u);
}

TEST_F(UsbUtilitiesScenario, TheDescriptorQueryAnswersFromTheStoredDescriptorsAndTheDevice) {
    auto model = stick();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    struct Query {
        ULONG selector;
        ULONG pad;
        UCHAR index;
        UCHAR rest[3];
    };
    std::vector<UCHAR> buffer(256, 0xEE);
    auto query = [&](ULONG selector, UCHAR index, ULONG outputLength, ULONG64* information) {
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        Query record{selector, 0, index, {}};
        std::memcpy(buffer.data(), &record, sizeof(record));
        return driverutils::IoctlGetUsbDescriptor(device, buffer.data(), buffer.data(), outputLength, information);
    };
    ULONG64 information = 0;
    ASSERT_EQ(query(120, 0, 64, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 18u);
    EXPECT_EQ(buffer[8] | buffer[9] << 8, kVendor);

    const auto configuration = model->configurationDescriptor();
    ASSERT_EQ(query(100, 0, 256, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, configuration.size());
    EXPECT_TRUE(std::equal(configuration.begin(), configuration.end(), buffer.begin()));

    // The product string, raw: asked for half the output, the rest zero.
    const UCHAR productIndex = model->deviceDescriptor().iProduct;
    ASSERT_EQ(query(110, productIndex, 64, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 64u);
    EXPECT_EQ(buffer[0], 2 + 2 * 5);  // "Stick"
    EXPECT_EQ(buffer[1], USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(buffer[2], 'S');
    EXPECT_TRUE(std::all_of(buffer.begin() + 12, buffer.begin() + 64, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(buffer[64], 0xEE);

    EXPECT_EQ(query(120, 0, 10, &information), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(query(110, 0, 64, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(query(0, 0, 64, &information), STATUS_INVALID_DEVICE_STATE);  // no DFU interface
}

TEST_F(UsbUtilitiesScenario, PortResetAndCycleReachTheBus) {
    auto model = stick();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    auto port = plugged.back();
    EXPECT_EQ(driverutils::ResetPort(device), STATUS_SUCCESS);
    EXPECT_EQ(port->portResets(), 1);
    EXPECT_EQ(model->counters().portResets, 1u);
    EXPECT_EQ(model->configuration(), 0);

    uu::driver().log.take();
    EXPECT_EQ(driverutils::CyclePort(device), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(port->portCycles(), 1);
    // The device left and came back: the driver let go and started again.
    EXPECT_EQ(uu::driver().log.take(), (std::vector<std::string>{"release", "prepare"}));
    auto again = machine.usb().rootHub().deviceAt(1);
    ASSERT_NE(again, nullptr);
    plugged.push_back(again);
    EXPECT_EQ(again->instanceId(), port->instanceId());
}

// Root port 2 carries hub A; hub A's port 1 carries hub B. Devices: s on B
// port 3, t on A port 4, u on A port 2, v on hub C at root port 3, port 4.
TEST_F(UsbUtilitiesScenario, TopologyAddressesTellWhichDevicesShareAHub) {
    usb::Hub& hubA = machine.usb().rootHub().addHub(2, 4);
    usb::Hub& hubB = hubA.addHub(1, 4);
    usb::Hub& hubC = machine.usb().rootHub().addHub(3, 4);
    WDFDEVICE s = plug(stick(), hubB, 3);
    WDFDEVICE t = plug(stick(), hubA, 4);
    WDFDEVICE u = plug(stick(), hubA, 2);
    WDFDEVICE v = plug(stick(), hubC, 4);
    ASSERT_TRUE(s && t && u && v);
    auto address = [&](WDFDEVICE device) {
        USB_TOPOLOGY_ADDRESS topology{};
        EXPECT_EQ(driverutils::GetUsbTopologyAddress(device, &topology), STATUS_SUCCESS);
        return topology;
    };
    const USB_TOPOLOGY_ADDRESS as = address(s), at = address(t), au = address(u), av = address(v);
    EXPECT_EQ(as.RootHubPortNumber, 2);
    EXPECT_EQ(as.HubPortNumber[0], 1);
    EXPECT_EQ(as.HubPortNumber[1], 3);
    EXPECT_EQ(at.HubPortNumber[0], 4);
    EXPECT_EQ(at.HubPortNumber[1], 0);
    EXPECT_EQ(as.PciDeviceNumber, av.PciDeviceNumber);

    EXPECT_TRUE(driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(t, &at, &au));   // same hub
    EXPECT_FALSE(driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(t, &at, &av));  // another hub
    // Different depths below one root port count as one device: only the
    // levels above the deepest common one are compared.
    EXPECT_TRUE(driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(s, &as, &at));
}

// With no IRP to be had, every request routine says so and leaves nothing
// behind (the fixture checks no IRP and no pool are left).
TEST_F(UsbUtilitiesScenario, NoIrpToBeHadIsReportedByEveryRequestRoutine) {
    WDFDEVICE device = plug(stick());
    ASSERT_NE(device, nullptr);
    km::IoManager& io = machine.kernel().io();
    UCHAR buffer[18] = {};
    ULONG returned = 0;
    USBD_STATUS usbd = 0;
    USB_TOPOLOGY_ADDRESS topology{};
    const std::pair<const char*, std::function<NTSTATUS()>> routines[] = {
        {"descriptor", [&] { return driverutils::GetUSBDescriptor(device, 1, 0, 0, buffer, 18, &returned, 500, &usbd); }},
        {"vendor request",
         [&] {
             return driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, 0, nullptr,
                                                             nullptr, 0, &returned, 500, &usbd, TRUE);
         }},
        {"topology", [&] { return driverutils::GetUsbTopologyAddress(device, &topology); }},
        {"reset", [&] { return driverutils::ResetPort(device); }},
        {"cycle", [&] { return driverutils::CyclePort(device); }},
        {"bus interface", [&] { return driverutils::ObtainAndReferenceHCDirectCallInterface(device); }},
    };
    for (const auto& [what, routine] : routines) {
        io.failIrpAllocations(1);
        EXPECT_EQ(routine(), STATUS_INSUFFICIENT_RESOURCES) << what;
        io.failIrpAllocations(0);
    }
    EXPECT_EQ(driverutils::ContextOf(device)->usbdiInterfaceReferenced, 0);
    EXPECT_EQ(plugged.back()->portResets(), 0);
    EXPECT_EQ(plugged.back()->portCycles(), 0);
}

// A device whose configuration descriptor announces more than it delivers:
// the driver keeps what came, and the query and the walkers stop there.
TEST_F(UsbUtilitiesScenario, AConfigurationShorterThanAnnouncedIsKeptAsDelivered) {
    auto model = stick();
    const std::vector<UCHAR> wellFormed = model->configurationDescriptor();
    const USHORT announced = USHORT(wellFormed.size() + 40);
    model->setConfigurationBytes(devices::ConfigurationBytes(wellFormed).setTotalLength(announced).bytes());
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    EXPECT_EQ(context->configurationDescriptorBytes, wellFormed.size());
    EXPECT_EQ(context->configurationDescriptor->wTotalLength, announced);

    std::vector<UCHAR> buffer(512, 0xEE);
    const ULONG selector = 100;
    std::memcpy(buffer.data(), &selector, sizeof(selector));
    ULONG64 information = 0;
    ASSERT_EQ(driverutils::IoctlGetUsbDescriptor(device, buffer.data(), buffer.data(), ULONG(buffer.size()), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, wellFormed.size());
    // The last endpoint is found; nothing past the delivered bytes is.
    const void* found = nullptr;
    for (const void* p = driverutils::FindDescriptor(device, nullptr, USB_ENDPOINT_DESCRIPTOR_TYPE); p != nullptr;) {
        found = p;
        const void* next = driverutils::NextDescriptor(device, p);
        p = next != nullptr ? driverutils::FindDescriptor(device, next, USB_ENDPOINT_DESCRIPTOR_TYPE) : nullptr;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_LT(static_cast<const UCHAR*>(found), reinterpret_cast<const UCHAR*>(context->configurationDescriptor) +
                                                    wellFormed.size());
}
