// A framework driver on an emulated USB device, from plug to unplug: the
// configuration selected at start, bulk and interrupt data each way, control
// transfers that stall or never answer, reads pending when the device is
// pulled out, a device that comes back as another one, completion orders
// played exactly, and the start of a device as a capture that tshark reads.
// Every test ends with no IRP and no pool left (the verifier checks each
// device as it goes, and double completions fail the machine).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "devices/generic_bulk_device.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/wdf/memory.h"
#include "platform/usb/usb_bus.h"
#include "tests/usb_test_driver.h"

using namespace std::chrono_literals;

namespace {

constexpr USHORT kVendor = 0x1209;
constexpr USHORT kProduct = 0x0001;
constexpr USHORT kBootloaderProduct = 0x0002;

std::shared_ptr<devices::GenericBulkDevice> genericDevice(USHORT product = kProduct) {
    devices::GenericBulkOptions options;
    options.vendorId = kVendor;
    options.productId = product;
    return std::make_shared<devices::GenericBulkDevice>(options);
}

class UsbDriverScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ut::driver().reset();
        ASSERT_TRUE(machine.pnp().registerService(ut::kService, &ut::driverEntry));
        for (USHORT product : {kProduct, kBootloaderProduct}) {
            pnp::Binding binding;
            binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, product);
            binding.service = ut::kService;
            machine.pnp().addBinding(binding);
        }
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        for (USHORT port = 1; port <= usb::Bus::kDefaultRootPorts; ++port) {
            if (auto device = machine.usb().rootHub().deviceAt(port)) machine.usb().unplug(device);
        }
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // Plugs the model into root port 1 and waits until the driver started
    // on it; the framework device.
    WDFDEVICE plug(std::shared_ptr<devices::GenericBulkDevice> model) {
        port = machine.usb().plug(model, 1);
        machine.settle();
        EXPECT_TRUE(port->operation() && port->operation()->finished());
        EXPECT_EQ(port->operation()->status(), STATUS_SUCCESS);
        std::lock_guard lk(ut::driver().mutex);
        return ut::driver().devices.empty() ? nullptr : ut::driver().devices.back();
    }

    std::vector<ut::FinishedRead> reads() {
        std::lock_guard lk(ut::driver().mutex);
        return ut::driver().reads;
    }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<usb::UsbDevice> port;
};

NTSTATUS writePipe(WDFUSBPIPE pipe, std::vector<UCHAR> bytes, ULONG* written) {
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, bytes.data(), ULONG(bytes.size()));
    return WdfUsbTargetPipeWriteSynchronously(pipe, nullptr, nullptr, &memory, written);
}

NTSTATUS readPipe(WDFUSBPIPE pipe, std::vector<UCHAR>& bytes) {
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, bytes.data(), ULONG(bytes.size()));
    ULONG read = 0;
    NTSTATUS status = WdfUsbTargetPipeReadSynchronously(pipe, nullptr, nullptr, &memory, &read);
    bytes.resize(read);
    return status;
}

NTSTATUS vendorRequest(WDFUSBDEVICE usb, UCHAR bRequest, ULONG timeoutMs, std::vector<UCHAR>& data) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, bRequest, 0, 0);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, data.data(), ULONG(data.size()));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
    ULONG transferred = 0;
    NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(usb, nullptr, &options, &setup, &memory,
                                                                          &transferred);
    data.resize(transferred);
    return status;
}

}  // namespace

TEST_F(UsbDriverScenario, StartSelectsTheConfigurationAndDataMovesBothWaysOnBothPipeKinds) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(model->configuration(), 1);
    ut::UsbTestDevice* context = ut::usbTestDevice(device);
    ASSERT_TRUE(context->bulkIn && context->bulkOut && context->interruptIn && context->interruptOut);

    ULONG written = 0;
    EXPECT_EQ(writePipe(context->bulkOut, {1, 2, 3, 4, 5}, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(writePipe(context->interruptOut, {9, 8}, &written), STATUS_SUCCESS);
    EXPECT_EQ(model->outData(devices::GenericBulkDevice::kBulkOut), (std::vector<std::vector<UCHAR>>{{1, 2, 3, 4, 5}}));
    EXPECT_EQ(model->outData(devices::GenericBulkDevice::kInterruptOut), (std::vector<std::vector<UCHAR>>{{9, 8}}));

    model->queueIn(devices::GenericBulkDevice::kBulkIn, {0xAA, 0xBB, 0xCC});
    std::vector<UCHAR> bytes(512);
    EXPECT_EQ(readPipe(context->bulkIn, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, (std::vector<UCHAR>{0xAA, 0xBB, 0xCC}));

    // An interrupt read waits for the device to have something to say.
    ASSERT_EQ(ut::startRead(context->interruptIn, 64), STATUS_SUCCESS);
    machine.settle();
    EXPECT_TRUE(reads().empty());
    model->queueIn(devices::GenericBulkDevice::kInterruptIn, {0x42});
    machine.settle();
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].status, STATUS_SUCCESS);
    EXPECT_EQ(reads()[0].usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(reads()[0].data, std::vector<UCHAR>{0x42});
}

TEST_F(UsbDriverScenario, AStalledRequestFailsAndOneThatNeverAnswersTimesOutAndIsCancelled) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    WDFUSBDEVICE usb = ut::usbTestDevice(device)->usb;
    devices::Fault stall;
    stall.kind = devices::Fault::Kind::Stall;
    devices::Fault silence;
    silence.kind = devices::Fault::Kind::NeverAnswer;
    model->addFault(devices::Match::vendor(0x10), stall);
    model->addFault(devices::Match::vendor(0x11), silence);
    model->setVendorAnswer(0x12, {7, 7});

    std::vector<UCHAR> data(8);
    EXPECT_EQ(vendorRequest(usb, 0x10, 500, data), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(data.empty());

    data.resize(8);
    const sim::Time before = machine.now();
    EXPECT_EQ(vendorRequest(usb, 0x11, 500, data), STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine.now() - before, 500ms);
    EXPECT_EQ(model->counters().cancels, 1u);
    EXPECT_EQ(port->pendingTransfers(), 0u);

    // The device still answers what it can.
    data.resize(8);
    EXPECT_EQ(vendorRequest(usb, 0x12, 500, data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{7, 7}));
}

TEST_F(UsbDriverScenario, SurpriseRemovalEndsThePendingReadsOnceAndTheDriverLetsGo) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    ut::UsbTestDevice* context = ut::usbTestDevice(device);
    ASSERT_EQ(ut::startRead(context->bulkIn, 512), STATUS_SUCCESS);
    ASSERT_EQ(ut::startRead(context->bulkIn, 512), STATUS_SUCCESS);
    ASSERT_EQ(ut::startRead(context->interruptIn, 64), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(port->pendingTransfers(), 3u);
    ut::driver().log.take();

    model->disconnect();
    machine.settle();
    auto finished = reads();
    ASSERT_EQ(finished.size(), 3u);
    for (const ut::FinishedRead& read : finished) {
        EXPECT_EQ(read.status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(read.usbdStatus, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(ut::driver().log.take(), (std::vector<std::string>{"surprise", "release", "cleanup"}));
    EXPECT_FALSE(machine.pnp().node(port->instanceId()).has_value());
}

TEST_F(UsbDriverScenario, ADeviceThatReenumeratesAsAnotherComesBackOnTheSamePort) {
    auto model = genericDevice();
    ASSERT_NE(plug(model), nullptr);
    const std::string firstInstance = port->instanceId();
    const USB_TOPOLOGY_ADDRESS firstAddress = port->topologyAddress();

    model->reenumerate(genericDevice(kBootloaderProduct));
    machine.settle();
    auto second = machine.usb().rootHub().deviceAt(1);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, port);
    EXPECT_FALSE(machine.pnp().node(firstInstance).has_value());
    auto node = machine.pnp().node(second->instanceId());
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->hardwareIds.at(1), "USB\\VID_1209&PID_0002");
    EXPECT_EQ(node->service, ut::kService);
    EXPECT_EQ(std::memcmp(&second->topologyAddress(), &firstAddress, sizeof(firstAddress)), 0);
    std::lock_guard lk(ut::driver().mutex);
    EXPECT_EQ(ut::driver().devices.size(), 1u);
    EXPECT_EQ(ut::driver().prepareStatuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));
}

TEST_F(UsbDriverScenario, AScriptedCompletionOrderIsPlayedExactly) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    ut::UsbTestDevice* context = ut::usbTestDevice(device);
    machine.usb().completions().script(port->pipe(devices::GenericBulkDevice::kBulkIn), {0, 1, 3, 2});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ut::startRead(context->bulkIn, 512), STATUS_SUCCESS);
    for (UCHAR i = 0; i < 4; ++i) model->queueIn(devices::GenericBulkDevice::kBulkIn, {i});
    machine.settle();
    auto finished = reads();
    ASSERT_EQ(finished.size(), 4u);
    std::vector<UCHAR> order;
    for (const auto& read : finished) order.push_back(read.data.at(0));
    EXPECT_EQ(order, (std::vector<UCHAR>{0, 1, 3, 2}));
}

// Two completion threads: the order is not fixed, so only what must hold
// whatever it is is checked; the seed is printed to replay a failure.
TEST_F(UsbDriverScenario, RacingCompletionsLoseNothing) {
    SCOPED_TRACE(fmt::format("seed {}", machine.seed()));
    machine.usb().completions().setMode(usb::CompletionMode::Racing);
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    ut::UsbTestDevice* context = ut::usbTestDevice(device);
    constexpr int kReads = 32;
    for (int i = 0; i < kReads; ++i) ASSERT_EQ(ut::startRead(context->bulkIn, 512), STATUS_SUCCESS);
    for (int i = 0; i < kReads; ++i) model->queueIn(devices::GenericBulkDevice::kBulkIn, {UCHAR(i)});
    machine.settle();
    auto finished = reads();
    ASSERT_EQ(finished.size(), std::size_t(kReads));
    std::vector<bool> seen(kReads);
    for (const auto& read : finished) {
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        seen.at(read.data.at(0)) = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kReads);
}

TEST_F(UsbDriverScenario, ACaptureOfADevicesStartDecodesAsUsb) {
    const auto file = machine.sandbox() / "start.pcap";
    ASSERT_TRUE(machine.usb().capture().open(file));
    auto model = genericDevice();
    ASSERT_NE(plug(model), nullptr);
    machine.usb().capture().close();
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const auto text = machine.sandbox() / "start.txt";
    const std::string command = fmt::format("tshark -r '{}' > '{}' 2>&1", file.string(), text.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(text);
    std::stringstream decoded;
    decoded << in.rdbuf();
    EXPECT_NE(decoded.str().find("GET DESCRIPTOR"), std::string::npos) << decoded.str();
    EXPECT_NE(decoded.str().find("SET CONFIGURATION"), std::string::npos) << decoded.str();
    EXPECT_EQ(decoded.str().find("Malformed"), std::string::npos) << decoded.str();
}

// A device that acknowledges a request and then leaves the bus (a reboot
// into its bootloader): the driver gets the acknowledgement, whether the
// device took a while to answer or not, and the new device arrives.
TEST_F(UsbDriverScenario, AnAnswerGivenJustBeforeTheDeviceLeavesIsDelivered) {
    for (auto delay : {0ms, 3ms}) {
        SCOPED_TRACE(fmt::format("processing time {} ms", delay.count()));
        auto model = genericDevice();
        model->setDelay(devices::RequestKind::Vendor, delay);
        model->setVendorAnswer(0x40, {0x5A});
        model->addFault(devices::Match::vendor(0x40),
                        devices::Fault::reenumerateWith([] { return genericDevice(kBootloaderProduct); }, true));
        WDFDEVICE device = plug(model);
        ASSERT_NE(device, nullptr);
        std::vector<UCHAR> data(4);
        EXPECT_EQ(vendorRequest(ut::usbTestDevice(device)->usb, 0x40, 500, data), STATUS_SUCCESS);
        EXPECT_EQ(data, std::vector<UCHAR>{0x5A});
        machine.settle();
        auto arrived = machine.usb().rootHub().deviceAt(1);
        ASSERT_NE(arrived, nullptr);
        EXPECT_EQ(arrived->description().hardwareIds.at(1), "USB\\VID_1209&PID_0002");
        machine.usb().unplug(arrived);
        machine.settle();
    }
}

// The framework's USB target beyond the driver's start: the bus's traits,
// a read that is not whole packets, deconfiguration, and a request formatted
// again while the bus still holds it.
TEST_F(UsbDriverScenario, TheFrameworkTargetKeepsTheFrameworksRules) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    WDFUSBDEVICE usb = ut::usbTestDevice(device)->usb;

    WDF_USB_DEVICE_INFORMATION information;
    WDF_USB_DEVICE_INFORMATION_INIT(&information);
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveInformation(usb, &information), STATUS_SUCCESS);
    EXPECT_TRUE(information.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED);

    // Selected again: new pipes, with the packet-size check on.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(usb, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    EXPECT_EQ(params.Types.SingleInterface.NumberConfiguredPipes, 4);
    WDFUSBPIPE bulkIn = nullptr;
    for (UCHAR i = 0; i < params.Types.SingleInterface.NumberConfiguredPipes; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(params.Types.SingleInterface.ConfiguredUsbInterface, i, &info);
        if (info.EndpointAddress == devices::GenericBulkDevice::kBulkIn) bulkIn = pipe;
    }
    ASSERT_NE(bulkIn, nullptr);
    std::vector<UCHAR> bytes(100);
    EXPECT_EQ(readPipe(bulkIn, bytes), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(model->count(devices::Match::endpointAddress(devices::GenericBulkDevice::kBulkIn)), 0u);

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
    ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(usb, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    EXPECT_EQ(model->configuration(), 0);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(WdfUsbTargetDeviceGetInterface(usb, 0)), 0);
}

TEST_F(UsbDriverScenario, FormattingARequestTheBusStillHoldsIsAVerifierFinding) {
    auto model = genericDevice();
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    WDFUSBPIPE pipe = ut::usbTestDevice(device)->bulkIn;
    WDFREQUEST request;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(pipe), &request), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("UtRd"), 512, &memory, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), nullptr);
    std::string report = kt::verifierFailure(machine, [&] {
        (void)WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr);
    });
    EXPECT_NE(report.find("formatted again while a target still holds it"), std::string::npos) << report;
}
