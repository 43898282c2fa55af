// The second-family controller's memory stream: the packet layouts, the
// knobs that spoil a stream, packets paced in virtual time, the trigger
// that starts it, and the paged memory behind it.
#include "devices/memory_stream.h"

#include <gtest/gtest.h>

#include "devices/paged_memory.h"
#include "devices/second_family_device.h"
#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

// Memory whose every byte is the low byte of its address.
void addressBytes(ULONG address, std::span<UCHAR> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = UCHAR(address + i);
}

ULONG addressOf16(const std::vector<UCHAR>& packet) { return ULONG(packet[1] | packet[2] << 8); }

}  // namespace

TEST(MemoryStream, PacketLayoutsCarryTheAddressWhereTheHostLooks) {
    const std::vector<UCHAR> payload = {0xA0, 0xA1};
    // 16-bit address, payload at 3, bits 16-23 after the payload.
    EXPECT_EQ(MemoryStreamPacket({3, false, true, 2}, 3, 0x012345, payload),
              (std::vector<UCHAR>{3, 0x45, 0x23, 0xA0, 0xA1, 0x01}));
    EXPECT_EQ(MemoryStreamPacket({3, false, false, 2}, 5, 0x012345, payload),
              (std::vector<UCHAR>{5, 0x45, 0x23, 0xA0, 0xA1}));
    // 32-bit address, payload at 8.
    EXPECT_EQ(MemoryStreamPacket({6, true, false, 2}, 6, 0x14000020, payload),
              (std::vector<UCHAR>{6, 0x20, 0x00, 0x00, 0x14, 0, 0, 0, 0xA0, 0xA1}));
}

TEST(MemoryStream, SlicesInOrderOrSpoiledAsAsked) {
    const MemoryStreamLayout layout{3, false, false, 4};
    auto addresses = [](const std::vector<std::vector<UCHAR>>& packets) {
        std::vector<ULONG> out;
        for (const auto& p : packets) out.push_back(addressOf16(p));
        return out;
    };
    const auto plain = BuildMemoryStream(layout, 0x100, 0x10F, addressBytes, {});
    EXPECT_EQ(addresses(plain), (std::vector<ULONG>{0x100, 0x104, 0x108, 0x10C}));
    EXPECT_EQ(plain[1], (std::vector<UCHAR>{3, 0x04, 0x01, 0x04, 0x05, 0x06, 0x07}));
    // A last slice running past the end is sent whole.
    EXPECT_EQ(BuildMemoryStream(layout, 0x100, 0x10D, addressBytes, {}).size(), 4u);

    MemoryStreamFaults faults;
    faults.order = {3, 2, 1, 0, 9};  // a slice beyond the memory is skipped
    faults.dropped = {2};
    faults.duplicated = {1};
    faults.addressOf = {{0, 0x0FF}};
    faults.firstByteOf = {{3, 5}};
    const auto spoiled = BuildMemoryStream(layout, 0x100, 0x10F, addressBytes, faults);
    EXPECT_EQ(addresses(spoiled), (std::vector<ULONG>{0x10C, 0x104, 0x104, 0x0FF}));
    EXPECT_EQ(spoiled[0][0], 5);
    EXPECT_EQ(spoiled[1][0], 3);
    // A wrong address keeps the slice's own bytes.
    EXPECT_EQ(spoiled[3][3], 0x00);
    faults.silentAfter = 2;
    EXPECT_EQ(BuildMemoryStream(layout, 0x100, 0x10F, addressBytes, faults).size(), 2u);
}

TEST(PagedMemory, UnwrittenBytesReadErasedAndWritesCrossPages) {
    PagedMemory memory;
    EXPECT_EQ(memory.read(0x14000000, 3), (std::vector<UCHAR>{0xFF, 0xFF, 0xFF}));
    const std::vector<UCHAR> bytes = {1, 2, 3, 4};
    memory.write(PagedMemory::kPageBytes - 2, bytes);
    EXPECT_EQ(memory.read(PagedMemory::kPageBytes - 3, 6), (std::vector<UCHAR>{0xFF, 1, 2, 3, 4, 0xFF}));
    // Addresses wrap at 4 GB as the device's do.
    memory.write(0xFFFFFFFF, bytes);
    EXPECT_EQ(memory.read(0, 3), (std::vector<UCHAR>{2, 3, 4}));
    PagedMemory zeroed(0x00);
    EXPECT_EQ(zeroed.read(10, 2), (std::vector<UCHAR>{0, 0}));
}

class TimedPackets : public DeviceFixture<GenericBulkDevice> {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        configure();
    }
};

TEST_F(TimedPackets, APacketReadyLaterIsAnsweredNoEarlier) {
    using G = GenericBulkDevice;
    port.time = sim::Time(10ms);
    device->queueIn(G::kBulkIn, {1}, sim::Time(12ms));
    device->queueIn(G::kBulkIn, {2}, sim::Time(9ms));  // ready already
    auto first = send(dataIn(1, G::kBulkIn, 64));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->delay, 2ms);
    auto second = send(dataIn(2, G::kBulkIn, 64));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->delay, 0ms);
    // A transfer already waiting takes the packet with the same wait.
    EXPECT_FALSE(send(dataIn(3, G::kBulkIn, 64)));
    device->queueIn(G::kBulkIn, {3}, sim::Time(15ms));
    auto third = port.completionOf(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->delay, 5ms);
}

class SecondFamilyStream : public DeviceFixture<SecondFamilyDevice> {
protected:
    void SetUp() override {}
    void plug(SecondFamilyOptions options) {
        make(options);
        configure();
    }
    // 0x47 to the device, with an optional data stage.
    bool trigger(USHORT wValue, USHORT wIndex, std::vector<UCHAR> stage = {}) {
        return succeeded(send(controlOut(nextId(), 0x40, 0x47, wValue, wIndex, std::move(stage))));
    }
};

TEST_F(SecondFamilyStream, TheTriggerStreamsTheSelectedProcessorsMemoryAtBusSpeed) {
    SecondFamilyOptions options;
    options.captureId = 3;
    options.echoPayloadLength = 0x20;
    options.addressByteAfterPayload = true;
    options.streamedMemory = {{0, AddressRange{0, 0x1FFFF}}, {1, AddressRange{0, 0x3FF}}};
    plug(options);
    const std::vector<UCHAR> bytes = {0x11, 0x22};
    device->poke(0, 0x10020, bytes);
    ASSERT_TRUE(trigger(0, 0));
    EXPECT_EQ(device->lastMemoryStreamPackets(), 4096u);
    EXPECT_EQ(device->queuedIn(GenericBulkDevice::kBulkIn), 4096u);
    // Full speed: 19 packets a millisecond at most.
    EXPECT_EQ(device->memoryStreamPacketInterval(), sim::Duration(1ms) / 19);
    constexpr usb::TransferId kFirst = 100000;
    for (usb::TransferId id = kFirst; id <= kFirst + 0x801; ++id) send(dataIn(id, GenericBulkDevice::kBulkIn, 64));
    const auto packet = port.completionOf(kFirst + 0x801);  // slice 0x801: address 0x10020
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->result.in.size(), 3u + 0x20 + 1);
    EXPECT_EQ(addressOf16(packet->result.in) | ULONG(packet->result.in.back()) << 16, 0x10020u);
    EXPECT_EQ(packet->result.in[3], 0x11);
    EXPECT_EQ(packet->delay, 0x802 * (sim::Duration(1ms) / 19));
    // Another processor streams its own memory; with an address stage the
    // request reads one slice instead.
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), 0x40, 0x4F, 0, 1))));
    ASSERT_TRUE(trigger(0, 0));
    EXPECT_EQ(device->lastMemoryStreamPackets(), 0x400u / 0x20);
    ASSERT_TRUE(trigger(0, 0, std::vector<UCHAR>(8, 0)));
    EXPECT_EQ(device->memoryStreams(), 2u);
}

TEST_F(SecondFamilyStream, ThirtyTwoBitDevicesStreamOnAnAllZeroStage) {
    SecondFamilyOptions options;
    options.streamLength32 = true;
    options.echoPayloadLength = 0x20;
    options.streamedMemory = {{0, AddressRange{0x14000000, 0x140000FF}}};
    options.bus.bcdUSB = 0x0200;
    plug(options);
    EXPECT_FALSE(trigger(0, 0));  // no stage: not a trigger of this device
    ASSERT_TRUE(trigger(0, 0, std::vector<UCHAR>(8, 0)));
    EXPECT_EQ(device->lastMemoryStreamPackets(), 8u);
    EXPECT_EQ(device->memoryStreamPacketInterval(), sim::Duration(125us) / 13);
    // An address in the stage still reads one slice from there.
    ASSERT_TRUE(trigger(0, 0, {0x20, 0, 0, 0x14, 0, 0, 0, 0}));
    EXPECT_EQ(device->memoryStreams(), 1u);
}
