// The classic saves against the emulated classic controller on code 1:
// the size answer for a short buffer, whole flash and flash + EEPROM images
// with their sum and result, a read failing midway, a failed bootloader
// entry (the size still reported), transfer layouts that cannot make frames, and allocation failures.
#include "kx7bulk/memory/classic_memory_saves.h"

#include <numeric>

#include "kx7bulk/tests/memory_image_fixture.h"

namespace {

using namespace memory_image_scenario;
using devices::AnswerFault;

// The code-1 model's flash and EEPROM sizes. A saved image is the flash, then the EEPROM if it is
// included, then a four-byte sum and a four-byte result, so a flash-only save is 0x2008 bytes.
constexpr ULONG kFlash = 0x2000;
constexpr ULONG kEeprom = 0x80;

// Reads a little-endian 32-bit word at offset at, which is how the sum and result words are laid
// out in the image.
ULONG le32(const std::vector<UCHAR>& bytes, size_t at) {
    return ULONG(bytes[at]) | ULONG(bytes[at + 1]) << 8 | ULONG(bytes[at + 2]) << 16 | ULONG(bytes[at + 3]) << 24;
}

ULONG byteSum(const std::vector<UCHAR>& bytes) { return std::accumulate(bytes.begin(), bytes.end(), 0u); }

// size and stored start at 0xDEAD so a call that writes neither of them shows; the buffer is
// prefilled with 0xAA by save.
struct Saved {
    std::vector<UCHAR> buffer;
    ULONG size = 0xDEAD;
    ULONG result = 0;
    ULONG stored = 0xDEAD;
};

class ClassicMemorySaves : public MemoryImageScenario {
protected:
    void SetUp() override {
        MemoryImageScenario::SetUp();
        plugClassicCode1();
    }
    // After every save, checks that the firmware operation counter is back at zero and that no
    // bulk pool block is left beyond the baseline, so any leak fails the test that caused it.
    Saved save(bool withEeprom, ULONG capacity) {
        Saved s;
        s.buffer.assign(capacity, 0xAA);
        auto call = withEeprom ? &kx7bulk::SaveFlashEEPROMMemorySpaces : &kx7bulk::SaveFlashMemorySpace;
        call(device, s.buffer.data(), capacity, &s.size, &s.result, &s.stored);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(machine.kernel().pool().counters(kBulkTag).liveCount, baseBulkBlocks);
        return s;
    }
    // Answers go out normally for `good` answers (the entry's included),
    // then never again.
    void answersStopAfter(size_t good) {
        // The first good answers, the entry's among them, go out normally; the standing fault then
        // silences every answer after them.
        classic->answerFaults().script(std::vector<AnswerFault>(good, AnswerFault::none()));
        classic->answerFaults().setStanding(AnswerFault::noAnswer());
    }
};

TEST_F(ClassicMemorySaves, AShortBufferGetsTheSizeAndNothingIsRead) {
    // 4096 is below 0x2008, so only the size and the too-small result come back, no frame is read,
    // and the buffer keeps its 0xAA.
    const Saved s = save(false, 4096);
    EXPECT_EQ(s.size, 0x2008u);
    EXPECT_EQ(s.result, ULONG(kx7bulk::kSaveBufferTooSmall));
    EXPECT_EQ(s.stored, 0u);
    EXPECT_EQ(readFrames(), 0u);
    EXPECT_TRUE(std::all_of(s.buffer.begin(), s.buffer.end(), [](UCHAR b) { return b == 0xAA; }));
}

TEST_F(ClassicMemorySaves, TheWholeFlashWithItsSumAndResult) {
    const Saved s = save(false, 0x2008);
    EXPECT_EQ(s.size, 0x2008u);
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(s.stored, 0x2008u);
    // 0x2000 bytes in eight-byte frames make 1024 reads.
    EXPECT_EQ(readFrames(), 1024u);
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), s.buffer.begin()));
    EXPECT_EQ(le32(s.buffer, kFlash), byteSum(memory));
    EXPECT_EQ(le32(s.buffer, kFlash + 4), 0u);
    // Left in the bootloader.
    EXPECT_TRUE(classic->inBootloader());
    // No exit frame was sent.
    EXPECT_EQ(countCommand(0x3B), 0u);
}

TEST_F(ClassicMemorySaves, FlashAndEepromWithTheSumOfTheFlashAlone) {
    const Saved s = save(true, 0x3000);
    EXPECT_EQ(s.size, kFlash + kEeprom + 8);
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(s.stored, kFlash + kEeprom + 8);
    // The EEPROM's 0x80 bytes add sixteen eight-byte frames.
    EXPECT_EQ(readFrames(), 1024u + 16u);
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), s.buffer.begin()));
    EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), s.buffer.begin() + kFlash));
    // The sum word follows the EEPROM but covers the flash bytes alone.
    EXPECT_EQ(le32(s.buffer, kFlash + kEeprom), byteSum(memory));
    EXPECT_EQ(le32(s.buffer, kFlash + kEeprom + 4), 0u);
    // The rest of the caller's buffer is zeroed, not left as it was.
    EXPECT_TRUE(std::all_of(s.buffer.begin() + kFlash + kEeprom + 8, s.buffer.end(), [](UCHAR b) { return b == 0; }));
}

TEST_F(ClassicMemorySaves, AReadFailingMidwayLeavesZerosAfterTheLastFrame) {
    answersStopAfter(1 + 500);  // the entry and 500 frames
    const Saved s = save(false, 0x2008);
    EXPECT_EQ(s.result, ULONG(kx7bulk::kSaveReadFailed));
    EXPECT_EQ(s.size, 0x2008u);
    EXPECT_EQ(s.stored, 500u * 8 + 4);
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 500 * 8, s.buffer.begin()));
    // The zeros run from the first unread byte through the sum word, so only the result word at
    // kFlash + 4 holds the failure.
    EXPECT_TRUE(std::all_of(s.buffer.begin() + 500 * 8, s.buffer.begin() + kFlash + 4, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(le32(s.buffer, kFlash + 4), ULONG(kx7bulk::kSaveReadFailed));
}

TEST_F(ClassicMemorySaves, AnEepromFailureStoresNoResultInTheBuffer) {
    // The entry, all 1024 flash frames and three EEPROM frames are answered, so 24 EEPROM bytes
    // are stored and everything after them, the result word's place included, is zero.
    answersStopAfter(1 + 1024 + 3);
    const Saved s = save(true, kFlash + kEeprom + 8);
    EXPECT_EQ(s.result, ULONG(kx7bulk::kSaveReadFailed));
    EXPECT_EQ(s.stored, kFlash + 3u * 8);
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), s.buffer.begin()));
    EXPECT_TRUE(std::all_of(s.buffer.begin() + kFlash + 3 * 8, s.buffer.end(), [](UCHAR b) { return b == 0; }));
}

// The size does not depend on the device: it is reported (F + E + 8) also
// when the bootloader could not be entered and nothing is stored.
TEST_F(ClassicMemorySaves, AFailedEntryStopsTheSaveWithNothingStoredButTheSizeReported) {
    classic->answerFaults().setStanding(AnswerFault::noAnswer());
    for (bool withEeprom : {false, true}) {
        SCOPED_TRACE(withEeprom);
        const Saved s = save(withEeprom, 0x3000);
        EXPECT_EQ(s.result, ULONG(kx7bulk::kSaveEnterFailed));
        EXPECT_EQ(s.size, withEeprom ? kFlash + kEeprom + 8 : kFlash + 8);
        EXPECT_EQ(s.stored, 0u);
        EXPECT_EQ(readFrames(), 0u);
        // Nothing is written into the buffer, so it keeps its 0xAA.
        EXPECT_TRUE(std::all_of(s.buffer.begin(), s.buffer.end(), [](UCHAR b) { return b == 0xAA; }));
    }
}

TEST_F(ClassicMemorySaves, LayoutsThatCannotMakeFramesAreRefusedBeforeAnyRead) {
    struct Layout {
        const char* what;
        bool withEeprom;
        void (*edit)(BASIC_DEVICE_CAPS&);
        ULONG result;
    };
    const Layout layouts[] = {
        {"flash transfer size 0", false, [](BASIC_DEVICE_CAPS& c) { c.flashMaxTransfer = 0; }, kx7bulk::kSaveNoTransferLayout},
        {"address unit 0", false, [](BASIC_DEVICE_CAPS& c) { c.flashAddressUnit = 0; }, kx7bulk::kSaveNoTransferLayout},
        {"EEPROM transfer size 0", true, [](BASIC_DEVICE_CAPS& c) { c.eepromMaxTransfer = 0; }, kx7bulk::kSaveNoTransferLayout},
        {"flash end below its start", false, [](BASIC_DEVICE_CAPS& c) { c.flashEndAddress = 0; c.flashStartAddress = 8; },
         kx7bulk::kSaveNoTransferLayout},
        {"flash not whole frames", false, [](BASIC_DEVICE_CAPS& c) { c.flashMaxTransfer = 6; }, kx7bulk::kSaveNotWholeFrames},
        {"EEPROM not whole frames", true, [](BASIC_DEVICE_CAPS& c) { c.eepromMaxTransfer = 6; }, kx7bulk::kSaveNotWholeFrames},
    };
    const BASIC_DEVICE_CAPS original = fdo()->caps;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // A device that starts in the bootloader needs no entry frame, so any frame at all would
        // come from a read.
        fdo()->caps.bootloaderAtStart = 1;  // no entry frame either
        layout.edit(fdo()->caps);
        const Saved s = save(layout.withEeprom, 0x3000);
        EXPECT_EQ(s.result, layout.result);
        EXPECT_EQ(s.size, 0u);
        EXPECT_EQ(s.stored, 0u);
        // Restores the original caps so each layout is tried alone.
        fdo()->caps = original;
    }
    EXPECT_EQ(classic->commands().size(), 0u);
}

TEST_F(ClassicMemorySaves, DevicesWithoutFrameReadsGetSizeZeroAndNothingElse) {
    // The unary plus turns both lambdas into plain function pointers so they form one initializer
    // list; one edit removes the bulk bootloader and the other changes the product code to 4.
    for (auto edit : {+[](BASIC_DEVICE_CAPS& c) { c.bulkBootloader = 0; }, +[](BASIC_DEVICE_CAPS& c) { c.productCode = 4; }}) {
        const BASIC_DEVICE_CAPS original = fdo()->caps;
        edit(fdo()->caps);
        const Saved s = save(true, 0x3000);
        EXPECT_EQ(s.size, 0u);
        EXPECT_EQ(s.stored, 0u);
        // The result also stays zero, not an error code.
        EXPECT_EQ(s.result, 0u);
        fdo()->caps = original;
    }
    EXPECT_EQ(classic->commands().size(), 0u);
}

TEST_F(ClassicMemorySaves, AFailedFrameBufferAllocationReleasesEverything) {
    auto& pool = machine.kernel().pool();
    // The flash frame buffer; with EEPROM, the second one after the first
    // was taken.
    struct Case {
        bool withEeprom;
        std::uint64_t nth;
    };
    for (const Case c : {Case{false, 1}, Case{true, 2}}) {
        // failNth makes that allocation fail: the first one for the flash-only save, the second
        // for the flash + EEPROM save, after the first was taken.
        pool.failNth(kBulkTag, c.nth);
        const Saved s = save(c.withEeprom, 0x3000);
        pool.clearFaults(kBulkTag);
        EXPECT_EQ(s.result, ULONG(kx7bulk::kSaveNoMemory));
        EXPECT_EQ(readFrames(), 0u);
        // Only the flash save records its outcome when nothing was read.
        const ULONG recorded = c.withEeprom ? 0u : ULONG(kx7bulk::kSaveNoMemory);
        // The result word is the last four bytes of the reported size.
        EXPECT_EQ(le32(s.buffer, s.size - 4), recorded);
    }
}

}  // namespace
