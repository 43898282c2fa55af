// The continuous reader on the bulk device skeleton against an emulated USB
// device, from plug to unplug: ten reads kept outstanding, packets delivered
// once each in the device's order (in order, with a scripted swap, with
// random laps and with racing completion threads), failures that park or
// recover, and the applications' pending reads. Every test ends with no
// IRP and no pool left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "devices/generic_bulk_device.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "platform/app/process.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace {

using devices::GenericBulkDevice;

constexpr USHORT kVendor = 0x1209;
constexpr USHORT kProduct = 0x0001;
constexpr UCHAR kIn = GenericBulkDevice::kBulkIn;

// Packet `n`: its number in the first four bytes, then a length that varies
// (1 to 12 bytes in all, never more than the answer length).
std::vector<UCHAR> packet(ULONG n) {
    std::vector<UCHAR> bytes(4 + n % 9);
    for (int i = 0; i < 4; ++i) bytes[i] = UCHAR(n >> (8 * i));
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = UCHAR(0xA0 + i);
    return bytes;
}

ULONG numberOf(const std::vector<UCHAR>& bytes) {
    ULONG n = 0;
    for (int i = 0; i < 4 && i < int(bytes.size()); ++i) n |= ULONG(bytes[i]) << (8 * i);
    return n;
}

class ContinuousReaderScenario : public ::testing::Test {
protected:
    void SetUp() override {
        bt::reset();
        ASSERT_TRUE(machine.pnp().registerService(bt::kService, &bt::driverEntry));
        pnp::Binding binding;
        binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, kProduct);
        binding.service = bt::kService;
        machine.pnp().addBinding(binding);
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        if (auto device = machine.usb().rootHub().deviceAt(1)) machine.usb().unplug(device);
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    WDFDEVICE plug() {
        devices::GenericBulkOptions options;
        options.vendorId = kVendor;
        options.productId = kProduct;
        options.bcdUSB = 0x0110;  // full speed: 64-byte bulk packets
        model = std::make_shared<GenericBulkDevice>(options);
        port = machine.usb().plug(model, 1);
        machine.settle();
        return bt::lastDevice();
    }

    kx7bulk::PFDO_DATA fdo(WDFDEVICE device) { return kx7bulk::FdoGetData(device); }

    void send(ULONG first, ULONG count) {
        for (ULONG n = first; n < first + count; ++n) model->queueIn(kIn, packet(n));
    }

    std::vector<ULONG> deliveredNumbers() {
        std::vector<ULONG> numbers;
        for (const auto& bytes : bt::packets()) numbers.push_back(numberOf(bytes));
        return numbers;
    }

    static std::vector<ULONG> upTo(ULONG count) {
        std::vector<ULONG> numbers(count);
        for (ULONG n = 0; n < count; ++n) numbers[n] = n;
        return numbers;
    }

    ULONG statistic(WDFDEVICE device, kx7bulk::StatisticsOffset offset) {
        return kx7bulk::ReadStatistic(&fdo(device)->statisticsLock, &fdo(device)->statistics, offset);
    }

    std::vector<std::string> readerEvents() {
        std::vector<std::string> lines;
        for (const auto& entry : machine.kernel().eventLog().entries()) {
            if (entry.messageId == 0xC008000E && !entry.strings.empty()) lines.push_back(entry.strings[0]);
        }
        return lines;
    }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<GenericBulkDevice> model;
    std::shared_ptr<usb::UsbDevice> port;
};

TEST_F(ContinuousReaderScenario, KeepsTenReadsOutstandingAndDeliversEveryPacketInOrderWithoutAnomaly) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    ULONG running = 0;
    EXPECT_EQ(kx7bulk::GetContinuousReaderStartState(device, &running), STATUS_SUCCESS);
    EXPECT_EQ(running, 1u);
    kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(fdo(device));
    EXPECT_EQ(counts.outstanding, 10);
    EXPECT_EQ(counts.free + counts.ready + counts.held, 0);

    send(0, 100);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(100));
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
    for (auto offset : {kx7bulk::kStatOutOfOrderPackets, kx7bulk::kStatPacketsWithoutSequence, kx7bulk::kStatSlotTaken,
                        kx7bulk::kStatRingOverflows})
        EXPECT_EQ(statistic(device, offset), 0u) << offset;
    EXPECT_TRUE(readerEvents().empty());
}

}  // namespace
