// The bulk command exchange against an emulated classic bootloader: which
// answers are accepted, how many frames a command costs and how much
// virtual time, and that an answer to one command is never taken as the
// answer to the next.
#include <algorithm>

#include "kx7bulk/tests/transport_fixture.h"
#include "platform/kernel/dispatcher.h"

namespace {

using namespace transport_scenario;
using devices::AnswerFault;

class BulkExchangeScenario : public TransportScenario {
protected:
    // A read-memory frame at `address`; the device answers the address as
    // its 16-bit value, so an answer tells which frame it belongs to.
    NTSTATUS read(USHORT address, ULONG sendMs = 50, ULONG answerMs = 250, bool strict = false) {
        const UCHAR fields[2] = {UCHAR(address), UCHAR(address >> 8)};
        kx7bulk::BULK_COMMAND command{ClassicBootloaderDevice::kReadMemory, fields, 2, sendMs, answerMs, strict};
        answer.assign(bt::kAnswerLength, 0xCC);
        received = 0xFFFF;
        return kx7bulk::BulkCommandExchange(device, command, answer.data(), &received);
    }

    USHORT answerValue() const { return USHORT(answer[2] | answer[3] << 8); }
    size_t frames() { return classic->count(devices::Match::endpointAddress(kOut)); }

    std::vector<UCHAR> answer;
    ULONG received = 0;
};

struct AcceptanceCase {
    const char* name;
    bool deviceInBootloader;  // the device answers 0x20 in its bootloader, 0x00 outside
    bool hostFlag;            // the host's in-bootloader flag
    bool strict;              // only 0x20 from the bootloader counts (flash writes)
    bool accepted;
};

TEST_F(BulkExchangeScenario, AcceptsAnAnswerByTheInBootloaderFlagAndItsStatusByte) {
    const AcceptanceCase cases[] = {
        {"outside, status 0x00", false, false, false, true},
        {"outside, status 0x20", true, false, false, true},
        {"inside, status 0x20", true, true, false, true},
        {"inside, status 0x00", false, true, false, false},
        {"strict outside, status 0x20", true, false, true, false},
        {"strict inside, status 0x20", true, true, true, true},
    };
    plugClassic();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        classic->setInBootloader(c.deviceInBootloader);
        InterlockedExchange(&fdo()->inBootloader, c.hostFlag ? 1 : 0);
        classic->clearRecord();
        const sim::Time start = machine.now();
        const NTSTATUS status = read(0x1234, 50, 250, c.strict);
        if (c.accepted) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(frames(), 1u);
            EXPECT_EQ(answerValue(), 0x1234);
            EXPECT_EQ(received, bt::kAnswerLength);
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            // Twenty frames, each answered at once and refused.
            EXPECT_EQ(frames(), 20u);
            EXPECT_LT(msSince(start), 250.0);
        }
    }
}

TEST_F(BulkExchangeScenario, EveryFrameGoesOutAtTheFullBulkBufferSize) {
    plugClassic();
    ASSERT_EQ(read(0x0102), STATUS_SUCCESS);
    const auto sent = classic->frames();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<UCHAR> expected(bt::kAnswerLength, 0);
    expected[0] = 0xFF;
    expected[1] = ClassicBootloaderDevice::kReadMemory;
    expected[2] = 0x02;
    expected[3] = 0x01;
    EXPECT_EQ(sent[0], expected);
}

TEST_F(BulkExchangeScenario, AShortAnswerComesBackZeroFilledToTheAnswerLengthWithTheCountTheDeviceSent) {
    plugClassic();
    classic->poke(0x0100, std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8});
    classic->answerFaults().script({AnswerFault::shortAnswer(5)});
    ASSERT_EQ(read(0x0100), STATUS_SUCCESS);
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(answer, (std::vector<UCHAR>{0x00, 0, 0x00, 0x01, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BulkExchangeScenario, WaitForBulkAnswerCopiesNoMoreThanTheCallerAskedFor) {
    plugClassic();
    std::vector<UCHAR> buffer(8, 0xCC);
    kx7bulk::ExpectBulkAnswer(fdo());
    classic->queueIn(devices::GenericBulkDevice::kBulkIn, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
    ULONG count = 0;
    ASSERT_EQ(kx7bulk::WaitForBulkAnswer(device, buffer.data(), 2, 1000, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(buffer, (std::vector<UCHAR>{9, 8, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
}

TEST_F(BulkExchangeScenario, AskingForMoreThanTheAnswerLengthIsRefusedWithoutWaiting) {
    plugClassic();
    std::vector<UCHAR> buffer(64);
    ULONG count = 7;
    const sim::Time start = machine.now();
    EXPECT_EQ(kx7bulk::WaitForBulkAnswer(device, buffer.data(), bt::kAnswerLength + 1, 1000, &count),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(machine.now(), start);
}

TEST_F(BulkExchangeScenario, GetBulkDataIsRefusedForAProductThatDoesNotAnswerThroughTheReader) {
    plugClassic();
    fdo()->readerConfiguration.continuousReader = FALSE;
    std::vector<UCHAR> buffer(bt::kAnswerLength);
    ULONG count = 7;
    EXPECT_EQ(kx7bulk::GetBulkData(device, 100, 4, buffer.data(), &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(count, 0u);
    fdo()->readerConfiguration.continuousReader = TRUE;
}

// What a command costs when the device misbehaves: attempts and virtual
// time (each answer wait in full, plus the bus time of the sends).
struct RetryCase {
    const char* name;
    std::vector<AnswerFault> script;
    AnswerFault standing;
    bool hostInBootloader;
    ULONG sendMs, answerMs;
    NTSTATUS status;
    size_t frames;
    double minMs, maxMs;
};

TEST_F(BulkExchangeScenario, RetriesCostTheAttemptsAndTheVirtualTimeOfTheirWaits) {
    const RetryCase cases[] = {
        {"missing answer, enter timing", {}, AnswerFault::noAnswer(), false, 1000, 1000, STATUS_UNSUCCESSFUL, 20,
         20000, 20500},
        {"missing answer, read timing", {}, AnswerFault::noAnswer(), false, 50, 250, STATUS_UNSUCCESSFUL, 20, 5000,
         5500},
        {"two wrong statuses, then good", {AnswerFault::wrongStatus(0x55), AnswerFault::wrongStatus(0x00)},
         AnswerFault::none(), true, 50, 250, STATUS_SUCCESS, 3, 0, 100},
        {"two missing, then good", {AnswerFault::noAnswer(), AnswerFault::noAnswer()}, AnswerFault::none(), false,
         50, 250, STATUS_SUCCESS, 3, 500, 600},
    };
    plugClassic();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        classic->answerFaults().clear();
        classic->answerFaults().script(c.script);
        classic->answerFaults().setStanding(c.standing);
        classic->setInBootloader(c.hostInBootloader);
        InterlockedExchange(&fdo()->inBootloader, c.hostInBootloader ? 1 : 0);
        classic->clearRecord();
        const sim::Time start = machine.now();
        EXPECT_EQ(read(0x0200, c.sendMs, c.answerMs), c.status);
        EXPECT_EQ(frames(), c.frames);
        EXPECT_GE(msSince(start), c.minMs);
        EXPECT_LE(msSince(start), c.maxMs);
    }
}

TEST_F(BulkExchangeScenario, AnOutPipeThatNeverAcceptsCostsTwentySendTimeOuts) {
    plugClassic();
    classic->addFault(devices::Match::endpointAddress(kOut), devices::Fault::neverAnswer());
    const sim::Time start = machine.now();
    EXPECT_EQ(read(0x0200, 1000, 1000), STATUS_IO_TIMEOUT);
    EXPECT_EQ(frames(), 20u);
    EXPECT_GE(msSince(start), 20000.0);
    EXPECT_LE(msSince(start), 20500.0);
    EXPECT_EQ(fdo()->answerExpected, 0);
}

TEST_F(BulkExchangeScenario, ASendThatFailsTheFirstTimesIsTriedAgainUntilItGoesThrough) {
    plugClassic();
    classic->addFault(devices::Match::endpointAddress(kOut), devices::Fault::stall(), devices::Occurrence::times(3));
    EXPECT_EQ(read(0x0300), STATUS_SUCCESS);
    EXPECT_EQ(frames(), 4u);
    EXPECT_EQ(answerValue(), 0x0300);
}

// The late answers of a command that gave up arrive before the next
// command's send: the next command takes its own answer.
TEST_F(BulkExchangeScenario, ALateAnswerIsNeverTakenAsTheAnswerToTheNextCommand) {
    plugClassic();
    classic->answerFaults().setStanding(AnswerFault::hold());
    EXPECT_EQ(read(0x1000), STATUS_UNSUCCESSFUL);
    classic->answerFaults().setStanding(AnswerFault::none());
    classic->releaseHeldAnswers();
    machine.settle();
    // All twenty late answers went past: to the product hook, not the answer.
    EXPECT_EQ(bt::packets().size(), 20u);
    EXPECT_EQ(fdo()->answerExpected, 0);

    // The next command's own answer takes 100 ms: a stale answer still
    // waiting for it would be taken at once.
    classic->answerFaults().script({AnswerFault::hold()});
    machine.spawn("slow device", [&] {
        LARGE_INTEGER pause = kt::relative(100ms);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        classic->releaseHeldAnswers();
    });
    const sim::Time start = machine.now();
    EXPECT_EQ(read(0x2000), STATUS_SUCCESS);
    EXPECT_EQ(answerValue(), 0x2000);
    EXPECT_GE(msSince(start), 100.0);
    machine.settle();
}

// A device that answers one frame twice: the second packet arrives when
// nothing is expected and goes past the next command.
TEST_F(BulkExchangeScenario, ASecondPacketOfOneAnswerIsNotTakenByTheNextCommand) {
    plugClassic();
    classic->answerFaults().script({AnswerFault::twoPackets()});
    EXPECT_EQ(read(0x1000), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(read(0x2000), STATUS_SUCCESS);
    EXPECT_EQ(answerValue(), 0x2000);
}

TEST_F(BulkExchangeScenario, WithoutThePoolACommandFailsAndTakesNoReference) {
    plugClassic();
    bt::settings().startReader = false;
    InterlockedExchange(&fdo()->bulkPoolReady, 0);
    EXPECT_EQ(read(0x0100), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(kx7bulk::BulkReferences(fdo()), 0);
    EXPECT_EQ(frames(), 0u);
    InterlockedExchange(&fdo()->bulkPoolReady, 1);
}

}  // namespace
