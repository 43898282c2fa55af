// Single flash blocks and runs of blocks written to emulated second-family
// controllers: the set-address request, the packets and the commit as the
// device sees them, the echoes awaited or not, what counts as written when
// echoes or sends go missing, the refusals before anything is sent, and a
// block write from another thread waiting for an erase in progress.
#include <cstring>

#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/update/sector_write.h"
#include "kx7bulk/update/stellaris_erase.h"
#include "kx7bulk/tests/second_family_flash_fixture.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool_api.h"

namespace {

using namespace flash_scenario;

constexpr ULONG kCodeNoEcho = 31;    // blocks of 0x1000, no echoes, 32-bit addresses
constexpr ULONG kCodeEchoing = 10;   // blocks of 0x1000 from 0x2000, 16-bit echoes
constexpr ULONG kCodeTwoProcessors = 23;

std::vector<UCHAR> pattern(size_t length, UCHAR seed) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = UCHAR(seed + i * 13);
    return bytes;
}

class SectorWriteScenario : public SecondFamilyFlashScenario {
protected:
    std::unique_ptr<kx7bulk::SECTOR_WRITE_RECORD> record(ULONG address, const std::vector<UCHAR>& data) {
        auto r = std::make_unique<kx7bulk::SECTOR_WRITE_RECORD>();
        std::memset(r.get(), 0, sizeof(*r));
        r->address = address;
        r->length = ULONG(data.size());
        std::memcpy(r->data, data.data(), data.size());
        return r;
    }
    NTSTATUS write(ULONG address, const std::vector<UCHAR>& data, ULONG* written, ULONG processor = 0) {
        auto r = record(address, data);
        return kx7bulk::WriteBulkSector(device, processor, kx7bulk::kImageApplication, r.get(), written);
    }
};

TEST_F(SectorWriteScenario, ABlockWithoutEchoesIsFramedBySetAddressAndCommit) {
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::Missing;
    plugProduct(kCodeNoEcho, flash);
    const auto data = pattern(0x1000, 3);
    ULONG written = 0;
    const sim::Time start = machine.now();
    ASSERT_EQ(write(0x12000, data, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0x1000u);
    EXPECT_EQ(flashDevice->peek(0, 0x12000, 0x1000), data);
    // 32-bit addresses: the high word in wIndex.
    const auto setAddress = requests(kSetAddress);
    ASSERT_EQ(setAddress.size(), 1u);
    EXPECT_EQ(setAddress[0].transfer.setup.wValue, 0x2000);
    EXPECT_EQ(setAddress[0].transfer.setup.wIndex, 0x0001);
    EXPECT_EQ(sent(kCommit), 1u);
    // Packet by packet: no echo is awaited, so it costs the device's time only.
    EXPECT_EQ(bulkOuts(), 0x1000u / 64);
    EXPECT_LT(msSince(start), 1000.0);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
}

TEST_F(SectorWriteScenario, EchoesForHalfThePacketsFailTheBlock) {
    struct Case {
        const char* what;
        ULONG failSectorNoInput;
        ULONG sendAllPackets;
        ULONG written;
    };
    const Case cases[] = {
        {"only the echoed packets count", 1, 0, 0x800},
        {"every packet sent counts", 0, 0, 0x1000},
        {"one transfer, only the echoed packets count", 1, 1, 0x800},
    };
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::EveryOther;
    plugProduct(kCodeEchoing, flash);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fdo()->parameters.failSectorNoInput = c.failSectorNoInput;
        fdo()->parameters.sendAllPackets = c.sendAllPackets;
        ULONG written = 0;
        EXPECT_EQ(write(0x3000, pattern(0x1000, 5), &written), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(written, c.written);
        // The run is closed, and no echo is left behind for the next user.
        EXPECT_EQ(requests(kCommit).size(), requests(kSetAddress).size());
        EXPECT_EQ(fdo()->captureFilled.count, 0);
        EXPECT_EQ(fdo()->captureOn, 0);
    }
}

TEST_F(SectorWriteScenario, AllEchoesMakeTheBlockWritten) {
    plugProduct(kCodeEchoing);
    for (ULONG sendAll : {0u, 1u}) {
        fdo()->parameters.sendAllPackets = sendAll;
        const auto data = pattern(0x1000, UCHAR(sendAll));
        ULONG written = 0;
        const sim::Time start = machine.now();
        ASSERT_EQ(write(0x4000, data, &written), STATUS_SUCCESS);
        EXPECT_EQ(written, 0x1000u);
        EXPECT_EQ(flashDevice->peek(0, 0x4000, 0x1000), data);
        // No echo deadline was waited out.
        EXPECT_LT(msSince(start), 1000.0);
    }
}

TEST_F(SectorWriteScenario, AFailedSendIsNotCountedAsWritten) {
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::Missing;
    plugProduct(kCodeNoEcho, flash);
    flashDevice->addFault(Match::endpointAddress(kOut), devices::Fault::stall(), devices::Occurrence::nth(3));
    ULONG written = 0;
    EXPECT_FALSE(NT_SUCCESS(write(0x1000, pattern(0x1000, 1), &written)));
    EXPECT_EQ(written, 2u * 64);
    EXPECT_EQ(bulkOuts(), 3u);
    // The device's run is still closed.
    EXPECT_EQ(sent(kCommit), 1u);
}

TEST_F(SectorWriteScenario, ABlockTheDeviceTakesShortIsAFailure) {
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::Missing;
    plugProduct(kCodeNoEcho, flash);
    for (ULONG sendAll : {0u, 1u}) {
        SCOPED_TRACE(sendAll);
        fdo()->parameters.sendAllPackets = sendAll;
        flashDevice->clearRecord();
        const auto fault = flashDevice->addFault(Match::endpointAddress(kOut), devices::Fault::shortAnswer(32),
                                                 devices::Occurrence::once());
        ULONG written = 0;
        EXPECT_EQ(write(0x1000, pattern(0x1000, 1), &written), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(written, 32u);
        // Nothing follows a packet the device took short.
        EXPECT_EQ(bulkOuts(), 1u);
        flashDevice->removeFault(fault);
    }
}

TEST_F(SectorWriteScenario, RefusalsComeBeforeAnythingIsSent) {
    plugProduct(kCodeEchoing);
    struct Case {
        const char* what;
        ULONG address;
        ULONG length;
        ULONG processor;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"length other than the block size", 0x3000, 0x800, 0, STATUS_INVALID_PARAMETER},
        {"address not on a block", 0x3040, 0x1000, 0, STATUS_INVALID_PARAMETER},
        {"below the application", 0x1000, 0x1000, 0, STATUS_INVALID_PARAMETER},
        {"past the flash", 0x10000, 0x1000, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG written = 7;
        EXPECT_EQ(write(c.address, pattern(c.length, 0), &written, c.processor), c.status);
        EXPECT_EQ(written, 0u);
    }
    // A product without a block size (the classic family's records) is
    // refused before anything divides by it.
    fdo()->caps.extendedCaps->flashBlockSize = 0;
    ULONG written = 0;
    auto r = record(0x3000, pattern(0x1000, 0));
    r->length = 0;
    EXPECT_EQ(kx7bulk::WriteBulkSector(device, 0, kx7bulk::kImageApplication, r.get(), &written),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(kx7bulk::WriteBulkSectionData(device, 0, 0x3000, r->data, 0x1000, &written),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(bulkOuts(), 0u);
}

// A code 6 device whose memory stream ends at 64 KB has no upper region
// above its flash: a block at 0x10000 is refused like any block past the
// flash, the last block below it is written.
TEST_F(SectorWriteScenario, OnA64KBCode6DeviceNothingIsWrittenAbove64KB) {
    plugProduct(6);
    // It streams its first 64 KB only.
    devices::MemoryStreamFaults small;
    small.silentAfter = 0x10000 / 0x20;
    flashDevice->setMemoryStreamFaults(small);
    ASSERT_EQ(fdo()->caps.flashEndAddress, 0x1FBFFu);
    ASSERT_EQ(kx7bulk::FlashViewFor(fdo(), 0).upperRegionSize, 0x400u);
    PUCHAR image = nullptr;
    ULONG size = 0;
    ASSERT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, &image, &size, nullptr, nullptr),
              STATUS_SUCCESS);
    ExFreePoolWithTag(image, kx7bulk::kMemoryImageTag);
    ASSERT_EQ(size, 0x10000u);
    ASSERT_EQ(fdo()->caps.flashEndAddress, 0xFFFFu);
    const kx7bulk::TX_FLASH_VIEW view = kx7bulk::FlashViewFor(fdo(), 0);
    EXPECT_EQ(view.upperRegionSize, 0u);
    flashDevice->clearRecord();

    ULONG written = 7;
    EXPECT_EQ(write(0x10000, pattern(0x400, 1), &written), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(kx7bulk::WriteBulkSectionData(device, 0, 0xFC00, pattern(0x800, 1).data(), 0x800, &written),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sent(kSetAddress), 0u);
    const auto last = pattern(0x400, 2);
    ASSERT_EQ(write(0xFC00, last, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0x400u);
    EXPECT_EQ(flashDevice->peek(0, 0xFC00, 0x400), last);
}

TEST_F(SectorWriteScenario, AProcessorAboveTheExtraCountIsRefused) {
    plugProduct(kCodeTwoProcessors);
    ULONG written = 0;
    EXPECT_EQ(write(0x2000, pattern(0x1000, 0), &written, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(sent(0x4F), 0u);
}

TEST_F(SectorWriteScenario, ASectionIsWrittenBlockByBlockUntilTheFirstFailure) {
    plugProduct(kCodeEchoing);
    const auto data = pattern(0x3000, 9);
    ULONG written = 5;
    // Length 0: nothing written, nothing sent, success.
    EXPECT_EQ(kx7bulk::WriteBulkSectionData(device, 0, 0x3000, data.data(), 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(sent(kSetAddress), 0u);

    ASSERT_EQ(kx7bulk::WriteBulkSectionData(device, 0, 0x3000, data.data(), 0x3000, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0x3000u);
    EXPECT_EQ(flashDevice->peek(0, 0x3000, 0x3000), data);
    const auto setAddress = requests(kSetAddress);
    ASSERT_EQ(setAddress.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(setAddress[i].transfer.setup.wValue, 0x3000 + 0x1000 * i);

    // The second block's commit fails: the first block counts, the third is not sent.
    flashDevice->addFault(Match::vendor(kCommit), devices::Fault::stall(), devices::Occurrence::nth(2));
    EXPECT_FALSE(NT_SUCCESS(kx7bulk::WriteBulkSectionData(device, 0, 0x8000, data.data(), 0x3000, &written)));
    EXPECT_EQ(written, 0x1000u);
    EXPECT_EQ(sent(kSetAddress), 5u);
}

// A block write from an application's thread while an erase holds the
// device: it waits for the erase to end, so its packets and echoes never
// fall into the erase's run.
TEST_F(SectorWriteScenario, ABlockWriteWaitsForAnEraseInProgress) {
    plugProduct(kCodeEchoing);
    const auto data = pattern(0x1000, 0x42);
    NTSTATUS writeStatus = STATUS_PENDING;
    ULONG written = 0;
    machine.spawn("application", [&] {
        // Starts once the erase has the device.
        LARGE_INTEGER pause = kt::relative(10ms);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        writeStatus = write(0x5000, data, &written);
    });
    ULONG result = 99;
    ASSERT_EQ(kx7bulk::EraseUpperFlashMemorySpaceStellaris(device, FALSE, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);
    machine.settle();
    EXPECT_EQ(writeStatus, STATUS_SUCCESS);
    EXPECT_EQ(written, 0x1000u);
    // Erase first (0x0D, one transfer, 0x01), then the block, in that order.
    const auto all = flashDevice->transfers();
    using Step = std::pair<UCHAR, ULONG>;
    std::vector<Step> order;  // (request or 0 for bulk OUT, bytes)
    for (const auto& t : all) {
        if (t.transfer.type == usb::EndpointType::Bulk && t.transfer.endpoint == kOut) {
            order.emplace_back(UCHAR(0), ULONG(t.transfer.out.size()));
        } else if (t.transfer.type == usb::EndpointType::Control &&
                   (t.transfer.setup.bRequest == kSetAddress || t.transfer.setup.bRequest == kCommit) &&
                   (t.transfer.setup.bmRequestType & 0x60) == 0x40) {
            order.emplace_back(t.transfer.setup.bRequest, ULONG(0));
        }
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], Step(kSetAddress, 0));
    EXPECT_EQ(order[1], Step(0, 0xFFFF - 0x2000 + 1));
    EXPECT_EQ(order[2], Step(kCommit, 0));
    EXPECT_EQ(order[3], Step(kSetAddress, 0));
    EXPECT_EQ(flashDevice->peek(0, 0x5000, 0x1000), data);
    EXPECT_EQ(flashDevice->peek(0, 0x6000, 4), std::vector<UCHAR>(4, 0xFF));
}

}  // namespace
