// The second family's erase of the application area on an emulated code 6
// controller: one run of fill bytes between set-address and commit, the
// upper region when asked, each failure's result code with nothing left
// behind, and a device too slow for the transfer's budget.
#include "kx7bulk/update/stellaris_erase.h"
#include "kx7bulk/tests/second_family_flash_fixture.h"
#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/update/tx_update_results.h"

namespace {

using namespace flash_scenario;

constexpr ULONG kCode = 6;  // application 0x2800-0x1FBFF, an upper region of 1024 bytes
constexpr ULONG kApplicationBytes = 0x1FBFF - 0x2800 + 1;

class StellarisEraseScenario : public SecondFamilyFlashScenario {};

TEST_F(StellarisEraseScenario, TheUpperRegionIsErasedOnlyWhenAsked) {
    plugProduct(kCode);
    for (BOOLEAN upper : {FALSE, TRUE}) {
        const std::vector<UCHAR> program(0x40, 0x11);
        flashDevice->poke(0, 0x2800, program);
        flashDevice->poke(0, 0x1FC00, program);
        flashDevice->clearRecord();
        ULONG result = 99;
        const sim::Time start = machine.now();
        ASSERT_EQ(kx7bulk::EraseUpperFlashMemorySpaceStellaris(device, upper, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, 0u);
        const auto data = flashDevice->outData(kOut);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].size(), kApplicationBytes + (upper ? 1024u : 0u));
        EXPECT_EQ(data[0], std::vector<UCHAR>(data[0].size(), 0xFF));
        const auto setAddress = requests(kSetAddress);
        ASSERT_EQ(setAddress.size(), 1u);
        EXPECT_EQ(setAddress[0].transfer.setup.wValue, 0x2800);
        EXPECT_EQ(setAddress[0].transfer.setup.wIndex, 0);
        EXPECT_EQ(sent(kCommit), 1u);
        EXPECT_EQ(flashDevice->peek(0, 0x2800, 0x40), std::vector<UCHAR>(0x40, 0xFF));
        EXPECT_EQ(flashDevice->peek(0, 0x1FC00, 0x40), upper ? std::vector<UCHAR>(0x40, 0xFF) : program);
        // The device's flash time, not the driver's budget of 250 ms a packet.
        EXPECT_LT(msSince(start), 5000.0);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
    }
}

TEST_F(StellarisEraseScenario, OnA64KBCode6DeviceTheUpperRegionIsNotErasedPastItsFlash) {
    plugProduct(kCode);
    // It streams its first 64 KB only, and the read makes it a 64 KB device.
    devices::MemoryStreamFaults small;
    small.silentAfter = 0x10000 / 0x20;
    flashDevice->setMemoryStreamFaults(small);
    PUCHAR image = nullptr;
    ULONG size = 0;
    ASSERT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, &image, &size, nullptr, nullptr),
              STATUS_SUCCESS);
    ExFreePoolWithTag(image, kx7bulk::kMemoryImageTag);
    ASSERT_EQ(fdo()->caps.flashEndAddress, 0xFFFFu);
    flashDevice->clearRecord();

    ULONG result = 99;
    ASSERT_EQ(kx7bulk::EraseUpperFlashMemorySpaceStellaris(device, TRUE, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);
    const auto data = flashDevice->outData(kOut);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].size(), 0x10000u - 0x2800u);
}

TEST_F(StellarisEraseScenario, EachFailureHasItsResultAndLeavesNothingBehind) {
    plugProduct(kCode);
    struct Case {
        const char* what;
        std::function<void()> inject;
        ULONG result;
    };
    const Case cases[] = {
        {"set-address stalled",
         [&] { flashDevice->addFault(Match::vendor(kSetAddress), devices::Fault::stall(), devices::Occurrence::once()); },
         kx7bulk::tx_result::kSetAddressFailed},
        {"transfer stalled",
         [&] { flashDevice->addFault(Match::endpointAddress(kOut), devices::Fault::stall(), devices::Occurrence::once()); },
         kx7bulk::tx_result::kRunSendFailed},
        {"commit stalled",
         [&] { flashDevice->addFault(Match::vendor(kCommit), devices::Fault::stall(), devices::Occurrence::once()); },
         kx7bulk::tx_result::kCommitFailed},
        {"no memory for the fill bytes",
         [&] { machine.kernel().pool().failNth(kx7bulk::kEraseBufferTag, 1); },
         kx7bulk::tx_result::kNoMemory},
    };
    const auto live = machine.kernel().pool().totals().liveCount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        ULONG result = 0;
        EXPECT_FALSE(NT_SUCCESS(kx7bulk::EraseUpperFlashMemorySpaceStellaris(device, TRUE, &result)));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, live);
        EXPECT_EQ(fdo()->captureOn, 0);
    }
}

TEST_F(StellarisEraseScenario, AFlashTooSlowForTheBudgetFailsTheTransfer) {
    FlashProgrammingOptions flash;
    flash.flashTimeFactor = 300.0;  // about 340 ms a 64-byte packet
    plugProduct(kCode, flash);
    ULONG result = 0;
    const sim::Time start = machine.now();
    EXPECT_FALSE(NT_SUCCESS(kx7bulk::EraseUpperFlashMemorySpaceStellaris(device, FALSE, &result)));
    EXPECT_EQ(result, kx7bulk::tx_result::kRunSendFailed);
    // Given up after 250 ms for each of its packets.
    EXPECT_NEAR(msSince(start), kApplicationBytes / 64 * 250.0, 100.0);
    EXPECT_EQ(sent(kCommit), 0u);
}

}  // namespace
