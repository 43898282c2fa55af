// The sector-storage controller on its own: a write announced, sent and
// acknowledged by its sector (in any order when held), and a read answered
// with data packets of at most (max packet - 5) data bytes, in the order
// and with the faults a test asks for.
#include <gtest/gtest.h>

#include "devices/sector_storage_device.h"
#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

using S = SectorStorageDevice;

class SectorStorage : public DeviceFixture<SectorStorageDevice> {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        configure();
    }
    // Announces and sends a write of `data` to `sector`.
    void writeSector(USHORT sector, const std::vector<UCHAR>& data) {
        auto answer = send(controlIn(nextId(), 0xC0, S::kAnnounceWrite, USHORT(data.size()), sector, 4));
        ASSERT_TRUE(succeeded(answer));
        EXPECT_EQ(inData(answer).size(), 4u);
        ASSERT_TRUE(succeeded(send(dataOut(nextId(), S::kBulkOut, data))));
    }
    // The next bulk IN packet (none: nothing queued).
    std::vector<UCHAR> nextIn() { return inData(send(dataIn(nextId(), S::kBulkIn, 64))); }
};

std::vector<UCHAR> bytes(size_t n, UCHAR first) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = UCHAR(first + i);
    return v;
}

TEST_F(SectorStorage, AWriteIsStoredAndAcknowledgedWithItsSectorCountAndStatus) {
    writeSector(0x123, bytes(100, 1));
    EXPECT_EQ(nextIn(), (std::vector<UCHAR>{7, 0x23, 0x01, 100, 0, 1, 0}));
    std::vector<UCHAR> stored = device->sector(0x123);
    stored.resize(100);
    EXPECT_EQ(stored, bytes(100, 1));
    EXPECT_EQ(device->writesStored(), 1u);
}

}  // namespace

TEST_F(SectorStorage, HeldAcknowledgementsGoOutInTheOrderAsked) {
    SectorAckBehaviour held;
    held.mode = SectorAckBehaviour::Mode::Held;
    device->setAckBehaviour(held);
    writeSector(1, bytes(10, 0));
    writeSector(2, bytes(20, 0));
    EXPECT_EQ(device->heldAcks(), 2u);
    device->releaseHeldAcks(true);
    EXPECT_EQ(nextIn(), S::ackPacket(2, 20, 1));
    EXPECT_EQ(nextIn(), S::ackPacket(1, 10, 1));
}

TEST_F(SectorStorage, AcknowledgementsCanBeSpoiledOrWithheld) {
    SectorAckBehaviour wrong;
    wrong.count = 5;
    wrong.status = 2;
    wrong.sector = 0x400;
    device->setAckBehaviour(wrong);
    writeSector(3, bytes(30, 0));
    EXPECT_EQ(nextIn(), S::ackPacket(0x400, 5, 2));
    device->setAckBehaviour(SectorAckBehaviour::never());
    writeSector(3, bytes(30, 0));
    EXPECT_EQ(device->queuedIn(S::kBulkIn), 0u);
    // A transfer that takes only part of the data leaves the write open.
    device->setAckBehaviour(SectorAckBehaviour{});
    device->setOutAccepted(10);
    writeSector(4, bytes(30, 0));
    EXPECT_EQ(device->queuedIn(S::kBulkIn), 0u);
}

TEST_F(SectorStorage, ASectorThatFailsToProgramKeepsItsFormerDataAndStillAcknowledges) {
    writeSector(5, bytes(16, 1));
    EXPECT_EQ(nextIn(), S::ackPacket(5, 16, 1));
    SectorAckBehaviour failing;
    failing.status = 2;
    failing.programmed = false;
    device->setAckBehaviour(failing);
    writeSector(5, bytes(16, 100));
    EXPECT_EQ(nextIn(), S::ackPacket(5, 16, 2));
    std::vector<UCHAR> stored = device->sector(5);
    stored.resize(16);
    EXPECT_EQ(stored, bytes(16, 1));
    EXPECT_EQ(device->writesStored(), 1u);
}

TEST_F(SectorStorage, AReadIsAnsweredInPacketsOfAtMostTheMaxPacketLessTheHeader) {
    device->setSector(9, bytes(200, 0));
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), 0x40, S::kRequestRead, 130, 9))));
    const auto first = nextIn();
    EXPECT_EQ(first, S::dataPacket(9, 0, std::vector<UCHAR>(bytes(59, 0))));
    EXPECT_EQ(nextIn(), S::dataPacket(9, 59, bytes(59, 59)));
    EXPECT_EQ(nextIn(), S::dataPacket(9, 118, bytes(12, 118)));
    EXPECT_EQ(device->queuedIn(S::kBulkIn), 0u);
}

TEST_F(SectorStorage, ReadPacketsCanBeReorderedDoubledDroppedOrSpoiled) {
    device->setSector(9, bytes(200, 0));
    SectorReadBehaviour spoiled;
    spoiled.order = {2, 1, 0};
    spoiled.drop = {1};
    spoiled.duplicate = {0};
    spoiled.sector = 8;
    device->setReadBehaviour(spoiled);
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), 0x40, S::kRequestRead, 130, 9))));
    EXPECT_EQ(nextIn(), S::dataPacket(8, 118, bytes(12, 118)));
    EXPECT_EQ(nextIn(), S::dataPacket(8, 0, bytes(59, 0)));
    EXPECT_EQ(nextIn(), S::dataPacket(8, 0, bytes(59, 0)));
    EXPECT_EQ(device->queuedIn(S::kBulkIn), 0u);
}

namespace {

// The controller programs its flash too: bulk data after a set-address
// request (0x0D) is the flash run's, data after an announcement the
// sector's, and data after neither is taken and dropped.
TEST_F(SectorStorage, BulkDataGoesToTheFlashRunOrToTheAnnouncedSector) {
    constexpr UCHAR kVendorOut = 0x40;
    const std::vector<UCHAR> stray = bytes(16, 0x90);
    ASSERT_TRUE(succeeded(send(dataOut(nextId(), S::kBulkOut, stray))));
    EXPECT_EQ(device->storedSectors().size(), 0u);
    EXPECT_EQ(device->runs().size(), 0u);

    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kVendorOut, 0x0D, 0x2000, 0))));
    const std::vector<UCHAR> image = bytes(64, 0x40);
    ASSERT_TRUE(succeeded(send(dataOut(nextId(), S::kBulkOut, image))));
    EXPECT_EQ(device->peek(0, 0x2000, image.size()), image);
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kVendorOut, 0x01, 0, 0))));
    ASSERT_EQ(device->runs().size(), 1u);
    EXPECT_TRUE(device->runs()[0].committed);
    EXPECT_EQ(device->storedSectors().size(), 0u);

    writeSector(7, bytes(10, 1));
    const auto stored = device->storedSectors();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::vector<UCHAR>(stored.at(7).begin(), stored.at(7).begin() + 10), bytes(10, 1));
    EXPECT_EQ(device->runs().size(), 1u);
}

}  // namespace
