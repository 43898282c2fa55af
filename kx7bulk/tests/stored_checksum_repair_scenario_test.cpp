// The stored-checksum repair: the blank test over the masked bytes, and on
// the emulated classic controller (code 1: checksum in three EEPROM bytes
// at 0x8000, mask 0xFF0000) the repair of a blank checksum, a checksum left
// alone, and the failures with their events (a checksum not stored whole
// among them).
#include "kx7bulk/memory/stored_checksum_repair.h"

#include <numeric>

#include "kx7bulk/tests/memory_image_fixture.h"
#include "platform/kernel/event_log.h"

namespace {

using namespace memory_image_scenario;
using devices::AnswerFault;

TEST(ChecksumBlankTest, OnlyTheMaskedBytesDecide) {
    struct Case {
        ULONG value;
        ULONGLONG mask;
        bool blank;
    };
    const Case cases[] = {
        {0x00FF34FF, 0xFF0000, true},     // FF 34 FF: the third byte is blank
        {0x003412FF, 0xFF0000, false},    // FF 12 34: the third byte is not
        {0x00FFFFFF, 0xFFFFFF, true},
        {0x00FFFEFF, 0xFFFFFF, false},    // one selected byte differs
        {0xFFFFFFFF, 0, false},           // nothing selected
        {0x00FFFFFF, 0x0F0000, false},    // a byte only partly masked is not selected
        {0xFF000000, 0xFF00000000ull, false},  // beyond the four bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx7bulk::IsChecksumBlank(c.value, c.mask, 0xFF), c.blank) << std::hex << c.value << " " << c.mask;
    }
    EXPECT_TRUE(kx7bulk::IsChecksumBlank(0x00300000, 0xFF0000, 0x30));
}

class StoredChecksumRepair : public MemoryImageScenario {
protected:
    void SetUp() override {
        MemoryImageScenario::SetUp();
        plugClassicCode1();
    }
    void storeChecksum(std::vector<UCHAR> bytes) { classic->poke(0x8000, bytes); }
    ULONG repair() {
        ULONG result = 0xDEAD;
        kx7bulk::WriteEEPROMBasedOnCurrentFW(device, &result);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(machine.kernel().pool().counters(kBulkTag).liveCount, baseBulkBlocks);
        return result;
    }
    // The one event the repair wrote: its message and its text.
    std::pair<ULONG, std::string> event() {
        std::vector<std::pair<ULONG, std::string>> found;
        for (const auto& e : machine.kernel().eventLog().entries()) {
            if (e.messageId == kx7bulk::kEepromRewriteSucceeded || e.messageId == kx7bulk::kEepromRewriteFailed)
                found.emplace_back(e.messageId, e.strings.empty() ? "" : e.strings[0]);
        }
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::pair<ULONG, std::string>{} : found.back();
    }
};

TEST_F(StoredChecksumRepair, ABlankChecksumIsComputedFromTheApplicationAndStored) {
    storeChecksum({0x12, 0x34, 0xFF});
    EXPECT_EQ(repair(), 0u);
    const ULONG sum = std::accumulate(memory.begin() + 0x1000, memory.end(), 0u);
    EXPECT_EQ(classic->peek(0x8000, 3), (std::vector<UCHAR>{UCHAR(sum), UCHAR(sum >> 8), UCHAR(sum >> 16)}));
    // The checksum read, 512 application frames, the write; then it leaves.
    EXPECT_EQ(readFrames(), 1u + 512u);
    EXPECT_EQ(countCommand(0x3A), 1u);
    EXPECT_FALSE(classic->inBootloader());
    EXPECT_EQ(event(), std::make_pair(kx7bulk::kEepromRewriteSucceeded, std::string("Code:0 status:0")));
}

TEST_F(StoredChecksumRepair, AChecksumThatIsThereIsLeftAlone) {
    storeChecksum({0xFF, 0x12, 0x34});
    EXPECT_EQ(repair(), ULONG(kx7bulk::kRepairChecksumNotBlank));
    EXPECT_EQ(classic->peek(0x8000, 3), (std::vector<UCHAR>{0xFF, 0x12, 0x34}));
    EXPECT_EQ(readFrames(), 1u);
    EXPECT_EQ(countCommand(0x3A), 0u);
    EXPECT_FALSE(classic->inBootloader());
    // The operation itself succeeded: the event follows its status.
    EXPECT_EQ(event(), std::make_pair(kx7bulk::kEepromRewriteSucceeded, std::string("Code:17 status:0")));
}

TEST_F(StoredChecksumRepair, WithoutTheBlankCheckNothingIsRead) {
    fdo()->caps.checkBlankChecksum = 0;
    storeChecksum({0x12, 0x34, 0xFF});
    EXPECT_EQ(repair(), 0u);
    EXPECT_EQ(readFrames(), 0u);
    EXPECT_EQ(classic->peek(0x8000, 3), (std::vector<UCHAR>{0x12, 0x34, 0xFF}));
}

// The recomputed checksum not stored whole: the write fails (no answer), or
// the device takes the frame short of the checksum's three bytes.
TEST_F(StoredChecksumRepair, AChecksumNotStoredWholeIsResult15) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string text;
    };
    // The entry, the checksum read and 512 application frames go out
    // before the write.
    constexpr size_t kFramesBeforeWrite = 1 + 1 + 512;
    const std::vector<Case> cases = {
        {"the write unanswered",
         [this] {
             classic->answerFaults().script(std::vector<AnswerFault>(kFramesBeforeWrite, AnswerFault::none()));
             classic->answerFaults().setStanding(AnswerFault::noAnswer());
         },
         "Code:f status:c0000001"},
        {"the write taken short",
         [this] {
             classic->addFault(devices::Match::endpointAddress(kOut), devices::Fault::shortAnswer(5),
                               devices::Occurrence::nth(kFramesBeforeWrite + 1));
         },
         "Code:f status:c0000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeChecksum({0x12, 0x34, 0xFF});
        machine.kernel().eventLog().clear();
        classic->clearRecord();
        c.arrange();
        EXPECT_EQ(repair(), ULONG(kx7bulk::kRepairWriteFailed));
        EXPECT_EQ(event(), std::make_pair(kx7bulk::kEepromRewriteFailed, c.text));
        EXPECT_EQ(readFrames(), 1u + 512u);
        EXPECT_GE(countCommand(0x3A), 1u);
        // It was entered, so it is asked to leave.
        EXPECT_NE(countCommand(0x3B), 0u);
        classic->answerFaults().clear();
        classic->clearFaults();
        classic->setInBootloader(false);
        InterlockedExchange(&fdo()->inBootloader, 0);
    }
}

TEST_F(StoredChecksumRepair, FailuresAreReportedWithTheirEvent) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        ULONG result;
        std::string text;
        bool entered;  // the device went into its bootloader (and was asked to leave)
    };
    const std::vector<Case> cases = {
        {"not a classic device", [this] { fdo()->caps.bulkBootloader = 0; },
         kx7bulk::kRepairNotClassic, "Code:18 status:c0000010", false},
        {"no bootloader", [this] { classic->answerFaults().setStanding(AnswerFault::noAnswer()); },
         kx7bulk::kRepairEnterFailed, "Code:c status:c0000001", false},
        {"the checksum unreadable",
         [this] {
             classic->answerFaults().script({AnswerFault::none()});
             classic->answerFaults().setStanding(AnswerFault::noAnswer());
         },
         kx7bulk::kRepairChecksumUnreadable, "Code:16 status:c0000001", true},
        {"a flash frame unreadable",
         [this] {
             classic->answerFaults().script(std::vector<AnswerFault>(2 + 100, AnswerFault::none()));
             classic->answerFaults().setStanding(AnswerFault::noAnswer());
         },
         kx7bulk::kRepairReadFailed, "Code:11 status:c0000001", true},
        {"transfer size 0", [this] { fdo()->caps.flashMaxTransfer = 0; },
         kx7bulk::kRepairNoTransferLayout, "Code:12 status:c0000184", true},
        {"not whole frames", [this] { fdo()->caps.flashMaxTransfer = 6; },
         kx7bulk::kRepairNotWholeFrames, "Code:10 status:c0000184", true},
        {"no frame buffer", [this] { machine.kernel().pool().failNth(kBulkTag, 1); },
         kx7bulk::kRepairNoMemory, "Code:4 status:c000009a", true},
    };
    storeChecksum({0x12, 0x34, 0xFF});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BASIC_DEVICE_CAPS original = fdo()->caps;
        machine.kernel().eventLog().clear();
        classic->clearRecord();
        c.arrange();
        EXPECT_EQ(repair(), c.result);
        EXPECT_EQ(event(), std::make_pair(kx7bulk::kEepromRewriteFailed, c.text));
        EXPECT_EQ(classic->peek(0x8000, 3), (std::vector<UCHAR>{0x12, 0x34, 0xFF}));
        EXPECT_EQ(countCommand(0x3B) != 0, c.entered);
        fdo()->caps = original;
        machine.kernel().pool().clearFaults(kBulkTag);
        classic->answerFaults().clear();
        classic->setInBootloader(false);
        InterlockedExchange(&fdo()->inBootloader, 0);
    }
}

}  // namespace
