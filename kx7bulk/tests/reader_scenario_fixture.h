// The fixture of the reader's scenarios: the bulk test driver bound to a
// generic USB device at full speed (64-byte bulk packets), numbered packets,
// and what the driver delivered, counted and logged.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/generic_bulk_device.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace reader_scenario {

using devices::GenericBulkDevice;

// The binding that SetUp adds is formatted from these two values, so only a device plugged with
// both gets the test driver.
inline constexpr USHORT kVendor = 0x1209;
inline constexpr USHORT kProduct = 0x0001;
inline constexpr UCHAR kIn = GenericBulkDevice::kBulkIn;

// Packet `n`: its number in the first four bytes, then a length that varies
// (1 to 12 bytes in all, never more than the answer length).
inline std::vector<UCHAR> packet(ULONG n) {
    // The length is 4 plus n mod 9. For example, packet 10 is 4 + 1 = 5 bytes and packet 8 is 12.
    std::vector<UCHAR> bytes(4 + n % 9);
    // The number is stored low byte first, and numberOf reads it back the same way.
    for (int i = 0; i < 4; ++i) bytes[i] = UCHAR(n >> (8 * i));
    // The filler is the same for every packet of a given length, so packets differ only in their
    // first four bytes.
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = UCHAR(0xA0 + i);
    return bytes;
}

inline ULONG numberOf(const std::vector<UCHAR>& bytes) {
    ULONG n = 0;
    // A packet shorter than four bytes gives only the bytes it has, so its number is partial.
    for (int i = 0; i < 4 && i < int(bytes.size()); ++i) n |= ULONG(bytes[i]) << (8 * i);
    return n;
}

class ReaderScenario : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset runs before the service is registered and bound, so each test's driver starts
        // from a fresh state.
        bt::reset();
        ASSERT_TRUE(machine.pnp().registerService(bt::kService, &bt::driverEntry));
        pnp::Binding binding;
        binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, kProduct);
        binding.service = bt::kService;
        machine.pnp().addBinding(binding);
    }

    void TearDown() override {
        // After a scheduler failure, tear-down skips the unplug and the leak checks.
        if (machine.scheduler().failed()) return;
        if (auto device = machine.usb().rootHub().deviceAt(1)) machine.usb().unplug(device);
        // Settling lets the removal finish before live IRPs and pool allocations are counted; any
        // left over fails the test.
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
        // Settling first lets enumeration and device add run, so lastDevice is the device just
        // plugged.
        machine.settle();
        return bt::lastDevice();
    }

    kx7bulk::PFDO_DATA fdo(WDFDEVICE device) { return kx7bulk::FdoGetData(device); }

    void send(ULONG first, ULONG count) {
        // Packets are queued on the bulk IN endpoint in number order. A count of 0 queues nothing.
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
        // The statistic is read under its lock.
        return kx7bulk::ReadStatistic(&fdo(device)->statisticsLock, &fdo(device)->statistics, offset);
    }

    std::vector<std::string> readerEvents() {
        std::vector<std::string> lines;
        for (const auto& entry : machine.kernel().eventLog().entries()) {
            if (entry.messageId == 0xC008000E && !entry.strings.empty()) lines.push_back(entry.strings[0]);
        }
        return lines;
    }

    // at(0) throws when no interface of the test driver is registered.
    std::string deviceLink() { return machine.pnp().interfaces().list(bt::kInterface).at(0).userLink; }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<GenericBulkDevice> model;
    std::shared_ptr<usb::UsbDevice> port;
};

}  // namespace reader_scenario
