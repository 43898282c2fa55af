// The filter under the machine's HID stack, as a product installation puts
// it: applications' feature requests and input reports pass through it, the
// hidden 0xF3 read is answered by it, rim reports are captured on the way
// up; sleep and resume, surprise removal with the stack's reads pending,
// and a seeded Plug and Play stress. Every scenario ends with no IRP and no
// pool left (and the verifier watching throughout).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "devices/hid_device.h"
#include "platform/app/process.h"
#include "platform/hid/hid_stack.h"
#include "platform/hid/hid_user.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Input report 0x14 (64 bytes with the ID, the form a wheel base's rim
// identification takes), feature reports 0xF1, 0xF2 and 0xF3 (64 bytes).
const Bytes kWheelDescriptor = {
    0x05, 0x01, 0x09, 0x04, 0xA1, 0x01,                                            // Joystick, Application
    0x85, 0x14, 0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02,  // input 0x14
    0x85, 0xF1, 0x09, 0x02, 0x95, 0x3F, 0xB1, 0x02,                                // feature F1
    0x85, 0xF2, 0x09, 0x03, 0x95, 0x3F, 0xB1, 0x02,                                // feature F2
    0x85, 0xF3, 0x09, 0x04, 0x95, 0x3F, 0xB1, 0x02,                                // feature F3
    0xC0};
// The descriptor gives each report 63 data bytes (report count 0x3F, 8 bits each), and the report
// ID byte makes 64.
constexpr ULONG kReportLength = 64;

// Builds an emulated controller that carries the wheel descriptor and answers two vendor control
// requests on the device. The tests pick the product ID to select the product code the filter
// assigns. They note, for example, 0x040A as code 16 and 0xB69E as code 24.
std::shared_ptr<devices::HidDevice> controller(USHORT productId, USHORT bcdDevice = 0x0100) {
    devices::HidDeviceOptions options;
    options.vendorId = 0x3A9C;
    options.productId = productId;
    options.bcdDevice = bcdDevice;
    options.product = u"Stand-in Controller";
    options.serial = u"ABCD0001";
    options.reportDescriptor = kWheelDescriptor;
    auto device = std::make_shared<devices::HidDevice>(options);
    // The hidden vendor read: a count byte, then bytes 0xA0, 0xA1, ...
    device->handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x52, [](const usb::Transfer& t) {
        // The answer is sized to the request's wLength. A wLength of 4 gives {3, 0xA0, 0xA1,
        // 0xA2}. A zero wLength gives an empty answer with no count byte, which is why the first
        // write is guarded.
        Bytes answer(t.setup.wLength);
        if (!answer.empty()) answer[0] = UCHAR(t.setup.wLength - 1);
        for (std::size_t i = 1; i < answer.size(); ++i) answer[i] = UCHAR(0xA0 + i - 1);
        return devices::Reply::data(answer);
    });
    // This answer is fixed at eight bytes. For the code-24 product, bytes 1 to 4 (05 01 07 02)
    // taken little-endian give the firmware version 0x02070105 that the second test checks.
    device->handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x56, [](const usb::Transfer&) {
        return devices::Reply::data({0x00, 0x05, 0x01, 0x07, 0x02, 0, 0, 0});
    });
    return device;
}

// Builds a 64-byte input report 0x14 with bytes 1 to 3 set to 0x20, 0x90 and 0x03, the first of
// the header forms the rim tests accept. The rest keeps the 0x30 + i pattern, so byte 4 is 0x34
// and bytes 5 to 12 are 0x35 to 0x3C.
Bytes rimReport() {
    Bytes r(kReportLength);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = UCHAR(0x30 + i);
    r[0] = 0x14;
    r[1] = 0x20;
    r[2] = 0x90;
    r[3] = 0x03;
    return r;
}

// Each test gets a fresh machine with the HID stack installed and the filter added below it.
// TearDown removes the process and every device, settles, and only then requires zero live IRPs
// and zero live pool allocations.
class FilterUnderHidStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hid::installHidStack(machine.pnp()));
        ASSERT_TRUE(pelhid::AddHidFilterToHidStack(machine.pnp()));
    }
    void TearDown() override {
        // When the scheduler has already failed, the unplugging and the leak checks are skipped.
        if (machine.scheduler().failed()) return;
        process.reset();
        // Unplugs whatever is on every default root port, including devices a test left plugged,
        // so the counts below cover all of them.
        for (USHORT p = 1; p <= usb::Bus::kDefaultRootPorts; ++p) {
            if (auto device = machine.usb().rootHub().deviceAt(p)) machine.usb().unplug(device);
        }
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // Settling after the plug lets enumeration and the filter's start finish before a test
    // inspects the filter or opens the device.
    std::shared_ptr<usb::UsbDevice> plug(std::shared_ptr<devices::HidDevice> model, USHORT port = 1) {
        auto plugged = machine.usb().plug(std::move(model), port);
        machine.settle();
        return plugged;
    }
    // The filter is the device object attached directly above the USB PDO. A missing device or an
    // empty attachment gives null, which the tests reject with ASSERT_NE.
    static pelhid::PDEVICE_EXTENSION filterOf(const std::shared_ptr<usb::UsbDevice>& plugged) {
        PDEVICE_OBJECT pdo = plugged ? plugged->pdo() : nullptr;
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        return pelhid::FilterGetData(wdf::Device::of(pdo->AttachedDevice));
    }
    // Expects exactly one HID device path on the machine. With none it returns null. With several
    // it still opens the first, but the expectation fails.
    HANDLE openOnly() {
        auto paths = hid::hidDevicePaths(machine.pnp());
        EXPECT_EQ(paths.size(), 1u);
        if (paths.empty()) return nullptr;
        app::OpenResult opened = process->createFile(paths.front());
        EXPECT_TRUE(opened.ok());
        return opened.handle;
    }

    sim::Machine machine{kt::seeded()};
    // The process sits in an optional so that TearDown can destroy it before the devices are
    // unplugged.
    std::optional<app::Process> process{std::in_place, machine.kernel(), "app"};
};

TEST_F(FilterUnderHidStack, ApplicationsVendorReadIsAnsweredByTheFilter) {
    auto device = controller(0x040A);  // code 16
    Bytes identification(kReportLength, 0);
    // Bytes 4 and 6 form two little-endian words, 0x0002 and 0x0001. Code 16 combines them into
    // the firmware version 0x00020001 checked below.
    identification[0] = 0xF2;
    identification[4] = 0x02;
    identification[6] = 0x01;
    device->setReport(devices::HidReportType::Feature, 0xF2, identification);
    auto plugged = plug(device);
    pelhid::PDEVICE_EXTENSION filter = filterOf(plugged);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->productCode, 16u);
    EXPECT_EQ(InterlockedCompareExchange(&filter->prepared, 0, 0), 1);
    EXPECT_EQ(filter->caps.firmwareVersion, 0x00020001u);

    HANDLE handle = openOnly();
    Bytes report(kReportLength, 0);
    // The request layout is: report ID 0xF3, index in byte 1, value little-endian in bytes 2 and 3
    // (here 0x0010), and the byte count in byte 4.
    report[0] = 0xF3;
    report[1] = 0x02;  // wIndex
    report[2] = 0x10;  // wValue
    report[4] = 3;     // bytes wanted
    // The filter answers this request from the device's vendor read. It writes 0xF3, then the
    // count 3, then the handler's data bytes 0xA0, 0xA1 and 0xA2 into bytes 2 to 4. Byte 5 stays
    // zero, past the count.
    ASSERT_TRUE(hid::HidD_GetFeature(*process, handle, report).ok());
    EXPECT_EQ(report[0], 0xF3);
    EXPECT_EQ(report[1], 3);
    EXPECT_EQ(report[2], 0xA0);
    EXPECT_EQ(report[4], 0xA2);
    EXPECT_EQ(report[5], 0);
    // The identification report still comes from the device.
    Bytes f2(kReportLength, 0);
    f2[0] = 0xF2;
    ASSERT_TRUE(hid::HidD_GetFeature(*process, handle, f2).ok());
    // The whole 64-byte report must match, so no part of the 0xF2 report is rewritten on the way
    // up.
    EXPECT_EQ(f2, identification);
}

TEST_F(FilterUnderHidStack, InputReportsPassThroughAndRimReportsAreCaptured) {
    auto device = controller(0xB69E);  // code 24, a wheel base that takes rims
    auto plugged = plug(device);
    pelhid::PDEVICE_EXTENSION filter = filterOf(plugged);
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(filter->productCode, 24u);
    EXPECT_EQ(filter->caps.firmwareVersion, 0x02070105u);
    HANDLE handle = openOnly();
    // The report travels up the interrupt pipe through the filter. Settling completes that
    // transfer before the application reads.
    device->sendInput(rimReport());
    machine.settle();
    Bytes read;
    ASSERT_TRUE(hid::readInputReports(*process, handle, kReportLength, read).ok());
    // The filter captures the report but passes it up unchanged.
    EXPECT_EQ(read, rimReport());
    // The serial is bytes 5 to 12 of the report (0x35 to 0x3C) read as one little-endian 64-bit
    // value.
    EXPECT_EQ(filter->currentSerial, 0x3C3B3A3938373635ull);
    // The capture uses ID type 1 with length 8. The single ID byte is report byte 4 (0x34), and
    // the eight data bytes follow it.
    EXPECT_EQ(filter->deviceId.record.idType, 1u);
    EXPECT_EQ(filter->deviceId.record.idBytes[0], 0x34);
    EXPECT_EQ(filter->deviceId.record.dataLength, 8u);
}

TEST_F(FilterUnderHidStack, SleepAndResumeKeepTheDevicePresent) {
    auto device = controller(0xB69E);
    auto plugged = plug(device);
    pelhid::PDEVICE_EXTENSION filter = filterOf(plugged);
    ASSERT_NE(filter, nullptr);
    HANDLE handle = openOnly();
    auto sleep = machine.pnp().sleep();
    machine.settle();
    // Sleep and resume return operations whose status is only final after the machine settles.
    EXPECT_EQ(sleep->status(), STATUS_SUCCESS);
    // The suspend probe found the device: still present, interface B kept.
    EXPECT_EQ(InterlockedCompareExchange(&filter->present, 0, 0), 1);
    EXPECT_EQ(InterlockedCompareExchange(&filter->interfaceEnabled, 0, 0), 1);
    auto resume = machine.pnp().resume();
    machine.settle();
    EXPECT_EQ(resume->status(), STATUS_SUCCESS);
    // A fresh input report after resume shows the interrupt read path through the filter is
    // working again.
    device->sendInput(rimReport());
    machine.settle();
    Bytes read;
    ASSERT_TRUE(hid::readInputReports(*process, handle, kReportLength, read).ok());
    EXPECT_EQ(read, rimReport());
}

TEST_F(FilterUnderHidStack, FailedSuspendProbeMarksTheDeviceAbsentAndReleasesInterfaceBOnce) {
    auto device = controller(0xB69E);
    auto plugged = plug(device);
    pelhid::PDEVICE_EXTENSION filter = filterOf(plugged);
    ASSERT_NE(filter, nullptr);
    devices::Match getStatus;
    // Standard request 0 is GET_STATUS. Stalling it makes the suspend probe fail.
    getStatus.requestType = devices::RequestType::Standard;
    getStatus.bRequest = 0x00;
    device->addFault(getStatus, devices::Fault::stall());
    auto sleep = machine.pnp().sleep();
    machine.settle();
    // The failed probe clears both flags during sleep.
    EXPECT_EQ(InterlockedCompareExchange(&filter->present, 0, 0), 0);
    EXPECT_EQ(InterlockedCompareExchange(&filter->interfaceEnabled, 0, 0), 0);
    // The fault is removed before resume so that resume and the teardown unplug see a responsive
    // device.
    device->clearFaults();
    auto resume = machine.pnp().resume();
    machine.settle();
    // The release at unplug finds the interface released already.
}

TEST_F(FilterUnderHidStack, SurpriseRemovalWithReadsPending) {
    auto device = controller(0x040A);
    auto plugged = plug(device);
    ASSERT_NE(filterOf(plugged), nullptr);
    HANDLE handle = openOnly();
    (void)handle;
    // The HID stack keeps its interrupt reads pending through the filter.
    EXPECT_GT(device->pendingIn(devices::HidDevice::kInterruptIn), 0u);
    // The device is pulled while the HID stack's interrupt reads are still pending at the device.
    machine.usb().unplug(plugged);
    machine.settle();
    // After settling, no interrupt read remains pending. TearDown then also requires that no IRP
    // is left.
    EXPECT_EQ(device->pendingIn(devices::HidDevice::kInterruptIn), 0u);
}

// Devices plugged, fed, put to sleep, woken and pulled out in an order the
// seed decides; the machine must end clean each time.
TEST_F(FilterUnderHidStack, SeededPlugAndPlayStress) {
    // The generator is seeded from the machine's seed, so a given seed replays the same sequence
    // of operations.
    std::mt19937 random(std::uint32_t(machine.seed()));
    const USHORT products[] = {0x040A, 0xB69E, 0xB684, 0xB371, 0x0418};
    std::vector<std::pair<std::shared_ptr<devices::HidDevice>, std::shared_ptr<usb::UsbDevice>>> plugged(3);
    for (int step = 0; step < 400; ++step) {
        // Every 100 steps the generator restarts from seed + step. This makes each block's draws
        // depend only on the seed and the block's first step.
        if (step % 100 == 0) random.seed(std::uint32_t(machine.seed() + step));
        // Slots 0 to 2 map to root ports 1 to 3, so each slot holds at most one device.
        const USHORT port = USHORT(random() % 3);
        auto& [model, device] = plugged[port];
        // Cases 0 and 1 toggle the slot between plugged and unplugged (two in five draws). Case 2
        // feeds a rim report, case 3 sleeps and resumes, and case 4 does nothing.
        switch (random() % 5) {
            case 0:
            case 1:
                if (!device) {
                    // Picks one of the five product IDs, so different product codes and read kinds
                    // are mixed.
                    model = controller(products[random() % std::size(products)]);
                    device = machine.usb().plug(model, USHORT(port + 1));
                } else {
                    machine.usb().unplug(device);
                    device.reset();
                    model.reset();
                }
                break;
            case 2:
                if (model) model->sendInput(rimReport());
                break;
            case 3: {
                auto sleep = machine.pnp().sleep();
                machine.settle();
                // The resume is not settled here, so it may still be in flight while the next
                // steps run.
                auto resume = machine.pnp().resume();
                break;
            }
            default:
                break;
        }
        // Settling after only about half the steps lets plugs, unplugs, input and power changes
        // overlap.
        if (random() % 2) machine.settle();
    }
    machine.settle();
    // Devices still plugged are removed here, and TearDown checks for IRPs and pool afterwards.
    for (auto& [model, device] : plugged) {
        if (device) machine.usb().unplug(device);
    }
    machine.settle();
    EXPECT_FALSE(machine.scheduler().failed());
}

}  // namespace
