// The module data store read, erased and written whole on an emulated
// module: the command sequences on the bus, short reads through the read
// budget, a device that goes away, and the retried erase and write.
#include <cstring>

#include "kx7bulk/module/nvds_transfers.h"
#include "kx7bulk/tests/module_store_fixture.h"
#include "platform/kernel/time.h"

using namespace module_store_scenario;
using namespace kx7bulk;
using nvds_images::Build;
using nvds_images::ValidEntries;

namespace {

// Packs a value into 4 bytes, lowest first, as the command payloads carry it: Word(256) is 00 01
// 00 00.
Bytes Word(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// Byte i is i*7+3 modulo 256 (3, 10, 17, ...), so the written image differs from the fill and from
// the valid entries, and a byte out of place shows in the comparison.
std::vector<UCHAR> Pattern(std::size_t length) {
    std::vector<UCHAR> image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = UCHAR(i * 7 + 3);
    return image;
}

// No members of its own; it gives the transfer scenarios their own name on the shared fixture.
class ModuleStoreTransfer : public ModuleStoreScenario {};

// A whole read: after the three identity commands, one position command at 0 and 16 reads of 256
// bytes each, all on one connection that is closed at the end.
TEST_F(ModuleStoreTransfer, ReadAsksTheIdentityWordsThenSixteenChunks) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNReadNVDS(device, link(), TRUE, TRUE, FALSE, FALSE, &image, kStoreBytes, &length, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Bytes(image, image + length), stored);
    // The read's image belongs to the caller and is released with FreeNvdsImage.
    FreeNvdsImage(image);

    EXPECT_EQ(storeCommandCodes(), Then({cmd::kIdentity0, cmd::kIdentity1, cmd::kIdentity2, cmd::kSetPosition},
                                        Repeat(cmd::kRead, 16)));
    for (const auto& c : storeCommands()) {
        if (c.command == cmd::kSetPosition) {
            EXPECT_EQ(c.payload, Word(0));
        }
        if (c.command == cmd::kRead) {
            EXPECT_EQ(c.payload, Word(256));
        }
    }
    EXPECT_EQ(connections(), 1u);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTransfer, ReadEraseAndWriteHoldTheTimerResolutionWhileTheyRun) {
    startWith(Build(ValidEntries()));
    // Closing every handle the fixture opened drops any resolution request tied to an open file,
    // so the counts below come from the transfers alone.
    for (auto& [from, h] : opened) (void)from->closeHandle(h);
    opened.clear();
    machine.settle();
    const auto before = machine.kernel().time().resolutionRequests();
    ASSERT_EQ(before.outstanding, 0) << "no file open: nothing requested";
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNReadNVDS(device, link(), TRUE, TRUE, FALSE, FALSE, &image, kStoreBytes, &length, &code),
              STATUS_SUCCESS);
    auto after = machine.kernel().time().resolutionRequests();
    // The read raises the resolution once and drops it once.
    EXPECT_EQ(after.sets, before.sets + 1);
    EXPECT_EQ(after.clears, before.clears + 1);
    ULONG written = 0;
    // One attempt of erase then write; the totals after it show the erase and the write each set
    // and clear the resolution in turn, with nothing left outstanding.
    ASSERT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(device, link(), TRUE, TRUE, 1, 500, 500, 0, 0, 0, image, kStoreBytes,
                                                  &written, &code),
              STATUS_SUCCESS);
    FreeNvdsImage(image);
    after = machine.kernel().time().resolutionRequests();
    EXPECT_EQ(after.sets, before.sets + 3) << "the erase and the write each hold it";
    EXPECT_EQ(after.clears, before.clears + 3);
    EXPECT_EQ(after.outstanding, 0);
}

TEST_F(ModuleStoreTransfer, SizeQueryAndNoAttemptsTalkToNobody) {
    startWith(Build(ValidEntries()));
    const std::size_t controls = controlCount();
    const std::size_t outs = bulkOutCount();
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    // A buffer length of 0 is a size query: success, the length needed and no image; one byte
    // short is refused with 0x400012.
    EXPECT_EQ(BTDisplayQNReadNVDS(device, link(), TRUE, TRUE, FALSE, FALSE, &image, 0, &length, &code), STATUS_SUCCESS);
    EXPECT_EQ(length, kStoreBytes);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(BTDisplayQNReadNVDS(device, link(), TRUE, TRUE, FALSE, FALSE, &image, kStoreBytes - 1, &length, &code),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 0x400012u);

    // readAttempts 0 asks for no read: success without an image.
    const auto request = readRequest(0);
    EXPECT_EQ(BTDisplayQNReadNVDSWithRetryDelays(device, request, TRUE, TRUE, &image, kStoreBytes, &length, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(length, 0u);
    // Neither the size query, the short buffer nor the zero-attempt read sent a control or
    // bulk-out transfer.
    EXPECT_EQ(controlCount(), controls);
    EXPECT_EQ(bulkOutCount(), outs);
}

TEST_F(ModuleStoreTransfer, AReadCutShortByItsBudgetIsRetriedOnANewConnectionAndFailsWhenAllAreShort) {
    DisplayModuleDeviceOptions options;
    options.module.readLimit = 3000;  // 11 chunks answered, then silence until the 1000 ms budget ends
    startWith(Build(ValidEntries()), options);
    auto request = readRequest(2, 50);
    // Two attempts, 50 ms apart, with validation off so the failure can only be the short read.
    request.skipReadValidation = 1;
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const auto before = machine.now();
    EXPECT_EQ(BTDisplayQNReadNVDSWithRetryDelays(device, request, TRUE, FALSE, &image, kStoreBytes, &length, &code),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, 0x400049u) << "short reads only: no image, and no success";
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(length, 0u);
    // Each attempt positions once and sends 12 reads: 11 answered (11 x 256 = 2816 bytes, under
    // the 3000 limit) and the twelfth unanswered until the budget ends, so 2 attempts give 2
    // positions and 24 reads.
    EXPECT_EQ(count(cmd::kSetPosition), 2u);
    EXPECT_EQ(count(cmd::kRead), 2u * 12);
    EXPECT_EQ(connections(), 2u) << "the module is disconnected after a short read and connected again";
    // Each attempt waits out its whole 1000 ms budget, so two attempts take at least 2 s.
    EXPECT_GE(machine.now() - before, 2 * 1000ms);
}

TEST_F(ModuleStoreTransfer, AShortReadFollowedByAWholeOneHandsOverTheImage) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    // The 12th and 13th chunks asked for go unanswered: the first attempt's
    // budget ends with the store read short.
    model->addModuleFault(
        ModuleAnswerFault::of(cmd::kRead, ModuleAnswerFault::Kind::Silent).at(devices::Occurrence{11, 2}));
    // Three attempts leave room for both silences each costing one.
    auto request = readRequest(3, 50);
    request.skipReadValidation = 1;
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNReadNVDSWithRetryDelays(device, request, TRUE, TRUE, &image, kStoreBytes, &length, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Bytes(image, image + length), stored);
    FreeNvdsImage(image);
    // The first attempt ended short; the second silence may fall into the
    // next attempt, which then fails: every retry connects again.
    EXPECT_GE(connections(), 2u);
    // Every attempt connects anew and positions once, so connections and position commands match
    // one for one.
    EXPECT_EQ(connections(), count(cmd::kSetPosition));
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTransfer, ADeviceGoneEndsTheRetriesAtOnce) {
    startWith(Build(ValidEntries()));
    // The fault hits every control transfer and stays in place for the write that follows.
    model->addFault(devices::Match::control(), devices::Fault::withStatus(USBD_STATUS_DEVICE_GONE));
    const auto request = readRequest(5);
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const NTSTATUS status =
        BTDisplayQNReadNVDSWithRetryDelays(device, request, TRUE, TRUE, &image, kStoreBytes, &length, &code);
    EXPECT_TRUE(IsDeviceGone(status)) << std::hex << status;
    EXPECT_EQ(code, 0x400032u);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(connections(), 1u) << "one attempt, not five";

    ULONG written = 0;
    const auto image2 = Pattern(kStoreBytes);
    // The whole-store write with 5 attempts also stops after one connection, bringing the total to
    // 2, and fails with the same code.
    EXPECT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(device, link(), TRUE, TRUE, 5, 500, 500, 100, 0, 10, image2.data(),
                                                  kStoreBytes, &written, &code),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, 0x400032u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(connections(), 2u);
}

// Command order of a whole write: position at 0, erase and prepare-write each with payload 1,
// position at 0 again, then 16 writes of 256 bytes whose payloads joined give the image.
TEST_F(ModuleStoreTransfer, WriteErasesThenSendsSixteenBlocksAfterPrepareAndPosition) {
    startWith(Build(ValidEntries()));
    const auto image = Pattern(kStoreBytes);
    ULONG written = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(device, link(), TRUE, TRUE, 3, 500, 500, 100, 0, 10, image.data(),
                                                  kStoreBytes, &written, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    EXPECT_EQ(written, kStoreBytes);
    EXPECT_EQ(model->store(), image);
    EXPECT_EQ(storeCommandCodes(),
              Then({cmd::kSetPosition, cmd::kErase, cmd::kPrepareWrite, cmd::kSetPosition}, Repeat(cmd::kWrite, 16)));
    Bytes sent;
    for (const auto& c : storeCommands()) {
        if (c.command == cmd::kErase || c.command == cmd::kPrepareWrite) {
            EXPECT_EQ(c.payload, Word(1));
        }
        if (c.command == cmd::kSetPosition) {
            EXPECT_EQ(c.payload, Word(0));
        }
        if (c.command == cmd::kWrite) {
            EXPECT_EQ(c.payload.size(), 256u);
            sent.insert(sent.end(), c.payload.begin(), c.payload.end());
        }
    }
    EXPECT_EQ(sent, image);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTransfer, AFailedBlockStopsTheWriteWithItsCount) {
    startWith(Build(ValidEntries()));
    // The third write is refused; BTDisplayQNWriteNVDS has no attempt count, so it stops there.
    model->addModuleFault(
        ModuleAnswerFault::of(cmd::kWrite, ModuleAnswerFault::Kind::Refused).at(devices::Occurrence::nth(3)));
    const auto image = Pattern(kStoreBytes);
    ULONG written = 0;
    ULONG code = 0;
    EXPECT_FALSE(NT_SUCCESS(BTDisplayQNWriteNVDS(device, link(), TRUE, TRUE, 500, 0, 0, 0, image.data(), kStoreBytes,
                                                 &written, &code)));
    EXPECT_EQ(code, 0x400046u);
    // Two blocks went through before the refused one, 2 x 256 = 512 bytes, and no write follows
    // the refusal.
    EXPECT_EQ(written, 512u);
    EXPECT_EQ(count(cmd::kWrite), 3u);
}

TEST_F(ModuleStoreTransfer, TheRetriedEraseAndWriteRecoversOnItsSecondAttempt) {
    startWith(Build(ValidEntries()));
    // The fifth write goes unanswered: the first attempt sends 5 writes, the retry erases again
    // and sends all 16, so 2 erases and 21 writes, and the store still ends equal to the image.
    model->addModuleFault(
        ModuleAnswerFault::of(cmd::kWrite, ModuleAnswerFault::Kind::Silent).at(devices::Occurrence::nth(5)));
    const auto image = Pattern(kStoreBytes);
    ULONG written = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(device, link(), TRUE, TRUE, 3, 500, 500, 100, 0, 10, image.data(),
                                                  kStoreBytes, &written, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    EXPECT_EQ(written, kStoreBytes);
    EXPECT_EQ(model->store(), image);
    EXPECT_EQ(count(cmd::kErase), 2u);
    EXPECT_EQ(count(cmd::kWrite), 5u + 16);
}

TEST_F(ModuleStoreTransfer, ARefusedEraseIsRetriedAndAnErasedStoreIsAllFill) {
    startWith(Build(ValidEntries()));
    model->addModuleFault(
        ModuleAnswerFault::of(cmd::kErase, ModuleAnswerFault::Kind::Refused).at(devices::Occurrence::once()));
    ULONG code = 0;
    // Up to 3 attempts, 100 ms apart: the refused first erase costs a connection, the second
    // succeeds on a new one.
    EXPECT_EQ(BTDisplayQNEraseNVDSWithRetryDelays(device, link(), TRUE, TRUE, 100, 3, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    EXPECT_EQ(count(cmd::kErase), 2u);
    EXPECT_EQ(connections(), 2u);
    // A successful erase leaves every byte of the store 0xFF.
    EXPECT_EQ(model->store(), std::vector<UCHAR>(kStoreBytes, 0xFF));
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTransfer, AnApplicationsAttemptsAndWaitsAreBounded) {
    startWith(Build(ValidEntries()));
    model->addModuleFault(ModuleAnswerFault::of(cmd::kErase, ModuleAnswerFault::Kind::Refused));
    const auto image = Pattern(kStoreBytes);
    ULONG written = 0;
    ULONG code = 0;
    const auto before = machine.now();
    // 150 attempts and a 3,600,000 ms wait are asked for; every erase is refused, yet only 100
    // erases are sent and the run ends well within 100 x 12 s.
    EXPECT_EQ(BTDisplayQNWriteNVDSWithRetryDelays(device, link(), TRUE, TRUE, 150, 500, 500, 3'600'000, 0, 10,
                                                  image.data(), kStoreBytes, &written, &code),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, 0x40003Du);
    EXPECT_EQ(count(cmd::kErase), 100u) << "attempts bounded to 100";
    // 100 retry waits of 10 s each, and the connections: not 100 hours.
    EXPECT_LT(machine.now() - before, 100 * 12s);
}

}  // namespace
