// The second-family controller's flash programming on its own: a run opened
// by set-address, programmed from the bulk data with one echo per packet
// (address plus offset, payload, third address byte), the transfer's and
// the commit's timing, and the echo and memory knobs.
#include "devices/second_family_flash_programming.h"

#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

using Bytes = std::vector<UCHAR>;
constexpr UCHAR kVendorOut = 0x40;

Bytes data(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = UCHAR(i * 5 + 3);
    return bytes;
}

class FlashProgramming : public DeviceFixture<SecondFamilyFlashDevice> {
protected:
    void SetUp() override {}
    void plug(FlashProgrammingOptions flash = {}) {
        make(SecondFamilyOptions{}, flash);
        configure();
    }
    std::optional<FakeHostPort::Completion> setAddress(ULONG address) {
        return send(controlOut(nextId(), kVendorOut, 0x0D, USHORT(address), USHORT(address >> 16)));
    }
    std::optional<FakeHostPort::Completion> commit() { return send(controlOut(nextId(), kVendorOut, 0x01, 0, 0)); }
    std::optional<FakeHostPort::Completion> write(const Bytes& bytes) {
        return send(dataOut(nextId(), GenericBulkDevice::kBulkOut, bytes));
    }
    std::vector<Bytes> echoes() {
        std::vector<Bytes> all;
        while (device->queuedIn(GenericBulkDevice::kBulkIn) > 0) {
            all.push_back(inData(send(dataIn(nextId(), GenericBulkDevice::kBulkIn, 64))));
        }
        return all;
    }
};

TEST_F(FlashProgramming, ARunIsProgrammedAndEveryPacketEchoed) {
    plug();
    ASSERT_TRUE(succeeded(setAddress(0x12800)));
    const Bytes bytes = data(0x800);
    const auto answer = write(bytes);
    ASSERT_TRUE(succeeded(answer));
    // Two blocks: the first programmed while the second arrives (18 ms for
    // 1 KiB), longer than the bus takes for 32 packets.
    EXPECT_EQ(answer->delay, 18ms);
    EXPECT_EQ(device->peek(0, 0x12800, bytes.size()), bytes);
    // What the host has read back of it grows an echo at a time.
    EXPECT_EQ(device->bytesProgrammed(), 0u) << "no packet is in before the transfer's time has passed";
    EXPECT_EQ(device->bytesEchoedBack(), 0u);
    std::vector<Bytes> all{inData(send(dataIn(nextId(), GenericBulkDevice::kBulkIn, 64)))};
    EXPECT_EQ(device->bytesEchoedBack(), 64u);
    for (Bytes& echo : echoes()) all.push_back(std::move(echo));
    EXPECT_EQ(device->bytesEchoedBack(), 0x800u);
    ASSERT_EQ(all.size(), 32u);
    for (size_t i = 0; i < all.size(); ++i) {
        const ULONG echoed = 0x12800 + ULONG(i) * 64 + 0x100;
        ASSERT_EQ(all[i].size(), 3u + 0x20 + 1);
        EXPECT_EQ(all[i][0], 4);
        EXPECT_EQ(all[i][1] | all[i][2] << 8 | all[i][3 + 0x20] << 16, int(echoed));
        EXPECT_EQ(Bytes(all[i].begin() + 3, all[i].begin() + 3 + 0x20),
                  Bytes(bytes.begin() + i * 64, bytes.begin() + i * 64 + 0x20));
    }
    // The last block is still being programmed: the commit waits for it.
    const auto committed = commit();
    ASSERT_TRUE(succeeded(committed));
    EXPECT_EQ(committed->delay, 36ms);
    port.time = sim::Time(40ms);
    ASSERT_TRUE(succeeded(setAddress(0x13000)));
    ASSERT_TRUE(succeeded(write(data(64))));
    // A packet of another kind queued behind the echo (a memory read's) is
    // no echo read back, taken or not.
    device->queueIn(GenericBulkDevice::kBulkIn, Bytes{1, 2, 3});
    EXPECT_EQ(device->bytesEchoedBack(), 0x800u);
    send(dataIn(nextId(), GenericBulkDevice::kBulkIn, 64));
    EXPECT_EQ(device->bytesEchoedBack(), 0x840u);
    EXPECT_EQ(inData(send(dataIn(nextId(), GenericBulkDevice::kBulkIn, 64))), (Bytes{1, 2, 3}));
    EXPECT_EQ(device->bytesEchoedBack(), 0x840u);
    port.time = sim::Time(80ms);
    EXPECT_EQ(device->bytesProgrammed(), 0x840u);
    EXPECT_EQ(commit()->delay, 0ms);
    const auto runs = device->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].address, 0x12800u);
    EXPECT_EQ(runs[0].bytes, 0x800u);
    EXPECT_TRUE(runs[0].committed);
}

// A long transfer is taken in over its time, a packet at a time: what the
// device has programmed never runs ahead of the data that has arrived.
TEST_F(FlashProgramming, ATransfersBytesCountOnceTheirPacketsAreIn) {
    plug();
    ASSERT_TRUE(succeeded(setAddress(0x12800)));
    const auto answer = write(data(0x800));
    ASSERT_TRUE(succeeded(answer));
    ASSERT_EQ(answer->delay, 18ms);  // 32 packets, one every 562.5 us
    struct Moment {
        sim::Duration at;
        ULONG programmed;
    };
    const Moment moments[] = {{0ms, 0}, {562us, 0}, {563us, 64}, {9ms, 0x400}, {17ms, 0x780}, {18ms, 0x800}, {1s, 0x800}};
    for (const Moment& m : moments) {
        port.time = sim::Time(m.at);
        EXPECT_EQ(device->bytesProgrammed(), m.programmed) << m.at.count() << " ns";
    }
}

TEST_F(FlashProgramming, DataOutsideARunIsRefused) {
    plug();
    EXPECT_TRUE(stalled(write(data(64))));
    ASSERT_TRUE(succeeded(setAddress(0x2000)));
    ASSERT_TRUE(succeeded(commit()));
    EXPECT_TRUE(stalled(write(data(64))));
    EXPECT_EQ(device->peek(0, 0x2000, 4), Bytes(4, 0xFF));
}

TEST_F(FlashProgramming, EchoAndMemoryKnobs) {
    struct Case {
        const char* what;
        EchoFault fault;
        bool sticks;
        size_t echoes;
    };
    const Case cases[] = {
        {"every other packet", EchoFault::EveryOther, true, 8},
        {"none", EchoFault::Missing, true, 0},
        {"wrong once", EchoFault::WrongOnce, true, 16},
        {"writes that do not stick", EchoFault::None, false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashProgrammingOptions flash;
        flash.echoFault = c.fault;
        flash.writesDoNotStick = !c.sticks;
        plug(flash);
        const Bytes bytes = data(0x400);
        setAddress(0x4000);
        write(bytes);
        write(bytes);  // the run goes on at 0x4400
        const auto all = echoes();
        EXPECT_EQ(all.size(), 2 * c.echoes);
        if (c.fault == EchoFault::WrongOnce) {
            EXPECT_NE(Bytes(all[0].begin() + 3, all[0].begin() + 35), Bytes(bytes.begin(), bytes.begin() + 32));
            EXPECT_EQ(Bytes(all[1].begin() + 3, all[1].begin() + 35), Bytes(bytes.begin() + 64, bytes.begin() + 96));
        }
        EXPECT_EQ(device->peek(0, 0x4400, 0x400), c.sticks ? bytes : Bytes(0x400, 0xFF));
    }
}

}  // namespace
