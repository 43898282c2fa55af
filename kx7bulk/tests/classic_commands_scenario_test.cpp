// The classic bootloader commands against the emulated classic controller:
// entering and leaving, the refusals made before anything is sent, the
// stride copy of pad-byte words, the EEPROM frame's count byte, and what a
// missing answer costs.
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/tests/transport_fixture.h"

namespace {

using namespace transport_scenario;
using kx7bulk::MEMORY_TRANSFER;

// The same map with words of three data bytes and a pad byte, read from
// even addresses.
kx7bulk::COMMAND_CAPABILITIES strideMap() {
    kx7bulk::COMMAND_CAPABILITIES c = classicMap();
    // With mask 1, odd addresses are refused with STATUS_INVALID_ADDRESS and even ones pass, for
    // reads and, as the refusal cases show, for EEPROM writes too.
    c.readAddressAlignMask = 1;
    c.readStride = c.writeStride = TRUE;
    // A word is three data bytes and one pad byte, so an eight-byte data area holds two words: six
    // data bytes and two pads.
    c.readWordBytes = c.writeWordBytes = 3;
    c.readPadBytes = c.writePadBytes = 1;
    return c;
}

// plug stores the command map in the test driver's settings before the classic controller is
// plugged, so each plug can start with its own map; the looping tests unplug and replug for every
// case.
class ClassicCommandsScenario : public TransportScenario {
protected:
    void plug(kx7bulk::COMMAND_CAPABILITIES commands = classicMap()) {
        bt::settings().commands = commands;
        plugClassic();
    }
    // Sets the model's state and the driver's flag together so they agree; the commands decide
    // from the driver's flag, for example refusing a flash write with STATUS_INVALID_DEVICE_STATE
    // when it is clear.
    void setInBootloader(bool in) {
        classic->setInBootloader(in);
        InterlockedExchange(&fdo()->inBootloader, in ? 1 : 0);
    }
    // Counts the transfers on the OUT endpoint, which is one for each frame sent.
    size_t frames() { return classic->count(devices::Match::endpointAddress(kOut)); }
};

TEST_F(ClassicCommandsScenario, EnterSetsTheFlagAndASecondEnterSendsNothing) {
    plug();
    ASSERT_EQ(kx7bulk::EnterBootloader(device), STATUS_SUCCESS);
    EXPECT_EQ(fdo()->inBootloader, 1);
    EXPECT_TRUE(classic->inBootloader());
    // The flag is already set, so the second entry succeeds without a frame and the record still
    // holds a single 0x38.
    EXPECT_EQ(kx7bulk::EnterBootloader(device), STATUS_SUCCESS);
    EXPECT_EQ(classic->commands(), (std::vector<UCHAR>{0x38}));
}

TEST_F(ClassicCommandsScenario, ExitSendsExactlyTwentyFramesEvenWhenTheFirstSucceeds) {
    plug();
    setInBootloader(true);
    const sim::Time start = machine.now();
    // All twenty 0x3B frames go out even though the first succeeds, and none waits for an answer,
    // which keeps the call under 50 ms of virtual time.
    EXPECT_EQ(kx7bulk::ExitBootloader(device), STATUS_SUCCESS);
    EXPECT_EQ(classic->commands(), std::vector<UCHAR>(20, 0x3B));
    EXPECT_EQ(fdo()->inBootloader, 0);
    EXPECT_FALSE(classic->inBootloader());
    EXPECT_LT(msSince(start), 50.0);  // no answer waited for
    // Not in the bootloader: refused, nothing sent.
    EXPECT_EQ(kx7bulk::ExitBootloader(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frames(), 20u);
}

TEST_F(ClassicCommandsScenario, AMissingAnswerCostsTwentyAnswerWaits) {
    plug();
    // With no answer ever coming, the twenty entry frames take about 20 s and the twenty read
    // frames about 5 s, which makes forty frames in all.
    classic->answerFaults().setStanding(devices::AnswerFault::noAnswer());
    sim::Time start = machine.now();
    EXPECT_EQ(kx7bulk::EnterBootloader(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fdo()->inBootloader, 0);
    EXPECT_GE(msSince(start), 20000.0);
    EXPECT_LE(msSince(start), 20500.0);
    UCHAR buffer[8];
    MEMORY_TRANSFER done{};
    start = machine.now();
    EXPECT_EQ(kx7bulk::ReadData(device, 2, 0x0100, buffer, 4, FALSE, &done), STATUS_UNSUCCESSFUL);
    EXPECT_GE(msSince(start), 5000.0);
    EXPECT_LE(msSince(start), 5500.0);
    EXPECT_EQ(frames(), 40u);
}

// One refusal row: bulkWrite overrides the transport's capability after plugging, inBootloader
// sets both flags, write picks WriteData over ReadData, and status is the expected result.
struct RefusalCase {
    const char* name;
    kx7bulk::COMMAND_CAPABILITIES commands;
    bool bulkWrite;
    bool inBootloader;
    bool write;
    ULONG space;
    USHORT address;
    ULONG length;
    BOOLEAN stride;
    NTSTATUS status;
};

TEST_F(ClassicCommandsScenario, RangeAlignmentAndCapabilityRefusalsHappenBeforeAnythingIsSent) {
    auto noEeprom = classicMap();
    noEeprom.eepromSpaceSupported = FALSE;
    auto noWordBytes = strideMap();
    noWordBytes.readWordBytes = 0;
    // Worked numbers: 0x1FFC with 4 bytes ends at 0x1FFF and passes, while 8 bytes runs past it. 9
    // bytes is above the largest block. A flash write at 0x1008 is accepted but 0x1004 is
    // misaligned, and 0x0FF8 lies below the application. 0x1FF8 with 8 bytes ends exactly at
    // 0x1FFF. Space 1 starts at 0xF000, so 0xEFFF is refused.
    const RefusalCase cases[] = {
        {"read 0x1FFC, 8 bytes: past the end", classicMap(), true, false, false, 2, 0x1FFC, 8, FALSE,
         STATUS_INVALID_ADDRESS},
        {"read 0x1FFC, 4 bytes", classicMap(), true, false, false, 2, 0x1FFC, 4, FALSE, STATUS_SUCCESS},
        {"read an odd address with align mask 1", strideMap(), true, false, false, 2, 0x0101, 2, TRUE,
         STATUS_INVALID_ADDRESS},
        {"read an even address with align mask 1", strideMap(), true, false, false, 2, 0x0100, 2, TRUE,
         STATUS_SUCCESS},
        {"read 9 bytes: above the largest block", classicMap(), true, false, false, 2, 0x0100, 9, FALSE,
         STATUS_INVALID_PARAMETER},
        {"read space 4", classicMap(), true, false, false, 4, 0x0100, 2, FALSE, STATUS_INVALID_PARAMETER},
        {"read space 1 without EEPROM", noEeprom, true, false, false, 1, 0xF000, 2, FALSE,
         STATUS_INVALID_DEVICE_REQUEST},
        {"read space 3 without it", classicMap(), true, false, false, 3, 0x0100, 2, FALSE,
         STATUS_INVALID_DEVICE_REQUEST},
        {"read space 1 below its range", classicMap(), true, false, false, 1, 0xEFFF, 1, FALSE,
         STATUS_INVALID_ADDRESS},
        {"stride read without word bytes", noWordBytes, true, false, false, 2, 0x0100, 2, TRUE,
         STATUS_INVALID_DEVICE_STATE},
        {"read without bulk writes", classicMap(), false, false, false, 2, 0x0100, 2, FALSE,
         STATUS_INVALID_DEVICE_REQUEST},
        {"write flash 0x1004: misaligned", classicMap(), true, true, true, 2, 0x1004, 8, FALSE,
         STATUS_INVALID_ADDRESS},
        {"write flash 0x0FF8: below the application", classicMap(), true, true, true, 2, 0x0FF8, 8, FALSE,
         STATUS_INVALID_ADDRESS},
        {"write flash 0x1FF8, 8 bytes", classicMap(), true, true, true, 2, 0x1FF8, 8, FALSE, STATUS_SUCCESS},
        {"write flash outside the bootloader", classicMap(), true, false, true, 2, 0x1008, 8, FALSE,
         STATUS_INVALID_DEVICE_STATE},
        {"write space 5", classicMap(), true, true, true, 5, 0x1008, 8, FALSE, STATUS_INVALID_PARAMETER},
        {"write without bulk writes: nothing, success", classicMap(), false, true, true, 2, 0x1004, 8, FALSE,
         STATUS_SUCCESS},
        {"write EEPROM 9 bytes", classicMap(), true, true, true, 1, 0xF000, 9, FALSE, STATUS_INVALID_PARAMETER},
        // An EEPROM write is checked as a read of space 1 is, alignment included.
        {"write EEPROM at an odd address with align mask 1", strideMap(), true, true, true, 1, 0xF001, 2, FALSE,
         STATUS_INVALID_ADDRESS},
        {"write EEPROM at an even address with align mask 1", strideMap(), true, true, true, 1, 0xF002, 2, FALSE,
         STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug(c.commands);
        // Set after plugging so the case's value is what the command sees. Without bulk writes a
        // read is refused, while a write succeeds and sends nothing.
        fdo()->capabilities.bulkWrite = c.bulkWrite;
        setInBootloader(c.inBootloader);
        std::vector<UCHAR> bytes(16, 0x5A);
        // Starts at nonzero values so a refusal that leaves nothing counted shows as zero bytes.
        MEMORY_TRANSFER done{1, 1, 1};
        const NTSTATUS status =
            c.write ? kx7bulk::WriteData(device, c.space, c.address, bytes.data(), c.length, c.stride, &done)
                    : kx7bulk::ReadData(device, c.space, c.address, bytes.data(), c.length, c.stride, &done);
        EXPECT_EQ(status, c.status);
        // A frame goes out only for a successful case that has bulk writes; every other case must
        // send nothing and count no bytes.
        const bool sends = c.status == STATUS_SUCCESS && c.bulkWrite;
        EXPECT_EQ(frames(), sends ? 1u : 0u);
        if (!sends) {
            EXPECT_EQ(done.bytes, 0u);
        }
        // Removes the device and drops the pointer so the next case's plug builds a fresh one with
        // its own map.
        machine.usb().unplug(port);
        machine.settle();
        device = nullptr;
    }
}

TEST_F(ClassicCommandsScenario, ReadsTakeTheAnswerWordAndTheDataAfterIt) {
    plug();
    classic->poke(0x0123, std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<UCHAR> buffer(8, 0xCC);
    MEMORY_TRANSFER done{};
    // Only five of the eight poked bytes are asked for, so the buffer's last three keep 0xCC.
    ASSERT_EQ(kx7bulk::ReadData(device, 2, 0x0123, buffer.data(), 5, FALSE, &done), STATUS_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<UCHAR>{1, 2, 3, 4, 5, 0xCC, 0xCC, 0xCC}));
    EXPECT_EQ(done.bytes, 5u);
    EXPECT_EQ(done.answerWord, 0x0123);  // the model answers the address
    // The frame is the leading 0xFF, the read command 0x3C, the address low byte then high byte,
    // and eight zero bytes, twelve in all.
    EXPECT_EQ(classic->frames().at(0), (std::vector<UCHAR>{0xFF, 0x3C, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ClassicCommandsScenario, StrideReadsDropThePadBytesAndCountThem) {
    plug(strideMap());
    classic->poke(0x0100, std::vector<UCHAR>{0xD0, 0xD1, 0xD2, 0xEE, 0xD3, 0xD4, 0xD5, 0xEE});
    // Worked numbers: 6 bytes are two whole words with two pads. 4 bytes are one word and its pad
    // plus one byte, so one pad. 3 bytes are one word with its pad. 8 bytes stop at six data bytes
    // because the eight-byte block holds no more.
    struct Case {
        ULONG length;
        std::vector<UCHAR> data;
        ULONG pads;
    } cases[] = {
        {6, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5}, 2},
        {4, {0xD0, 0xD1, 0xD2, 0xD3}, 1},
        {3, {0xD0, 0xD1, 0xD2}, 1},
        {8, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5}, 2},  // the block holds six data bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<UCHAR> buffer(8, 0xCC);
        MEMORY_TRANSFER done{};
        ASSERT_EQ(kx7bulk::ReadData(device, 2, 0x0100, buffer.data(), c.length, TRUE, &done), STATUS_SUCCESS);
        // Only the first done.bytes bytes are compared; the count excludes the pads dropped from
        // the buffer.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + done.bytes), c.data);
        EXPECT_EQ(done.padBytes, c.pads);
    }
    // Without the stride flag the pad bytes come as data.
    std::vector<UCHAR> raw(8);
    MEMORY_TRANSFER done{};
    // Without the stride flag all eight bytes are copied, 0xEE pads included.
    ASSERT_EQ(kx7bulk::ReadData(device, 2, 0x0100, raw.data(), 8, FALSE, &done), STATUS_SUCCESS);
    EXPECT_EQ(raw, (std::vector<UCHAR>{0xD0, 0xD1, 0xD2, 0xEE, 0xD3, 0xD4, 0xD5, 0xEE}));
}

TEST_F(ClassicCommandsScenario, StrideWritesInsertZeroPadsAndStopAtTheFramesDataArea) {
    plug(strideMap());
    setInBootloader(true);
    // For 4 bytes the first word gets its zero pad and the fourth byte starts the second word; the
    // rest of the data area is zero, and one pad is counted.
    struct Case {
        ULONG length;
        std::vector<UCHAR> frameData;
        ULONG written, pads;
    } cases[] = {
        {6, {1, 2, 3, 0, 4, 5, 6, 0}, 6, 2},
        {4, {1, 2, 3, 0, 4, 0, 0, 0}, 4, 1},
        // Eight data bytes need eleven frame bytes; eight fit, six of them data.
        {8, {1, 2, 3, 0, 4, 5, 6, 0}, 6, 2},
    };
    const std::vector<UCHAR> data = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Clears the record so that frames().at(0) is this case's frame.
        classic->clearRecord();
        MEMORY_TRANSFER done{};
        ASSERT_EQ(kx7bulk::WriteFlashBlock(device, 2, 0x1000, data.data(), c.length, TRUE, &done), STATUS_SUCCESS);
        const auto frame = classic->frames().at(0);
        // The header is 0xFF, the write command 0x39, and the address 0x1000 low byte first.
        EXPECT_EQ(std::vector<UCHAR>(frame.begin(), frame.begin() + 4), (std::vector<UCHAR>{0xFF, 0x39, 0x00, 0x10}));
        EXPECT_EQ(std::vector<UCHAR>(frame.begin() + 4, frame.end()), c.frameData);
        EXPECT_EQ(done.bytes, c.written);
        EXPECT_EQ(done.padBytes, c.pads);
    }
    // The cases run in order 6, 4, 8, so the flash holds the last frame's data area with its zero
    // pads.
    EXPECT_EQ(classic->peek(0x1000, 8), (std::vector<UCHAR>{1, 2, 3, 0, 4, 5, 6, 0}));
}

// A bulk OUT transfer the device ends short took only part of the frame:
// only the data inside that part counts as written, pads as the pattern
// placed them.
TEST_F(ClassicCommandsScenario, AFrameTheDeviceTakesShortCountsOnlyTheDataItTook) {
    // Worked numbers: taken includes the four-byte header. Plain 9 of 12 leaves five data bytes.
    // With stride, 9 leaves five frame bytes: a word, its pad and one more byte, so four data
    // bytes and one pad. 7 leaves only three bytes of the first word, so no pad is counted.
    struct Case {
        const char* name;
        bool stride;
        ULONG length;
        ULONG taken;  // frame bytes, header included
        ULONG written, pads;
    } cases[] = {
        {"plain, 9 of 12", false, 8, 9, 5, 0},
        {"plain, the header alone", false, 8, 4, 0, 0},
        {"plain, all of it", false, 8, 12, 8, 0},
        {"stride, a word, its pad and one byte", true, 6, 9, 4, 1},
        {"stride, one word without its pad", true, 6, 7, 3, 0},
        {"stride, all of it", true, 6, 12, 6, 2},
    };
    const std::vector<UCHAR> data = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug(c.stride ? strideMap() : classicMap());
        setInBootloader(true);
        // Cuts only the next OUT transfer short at c.taken bytes; the write still reports success,
        // and only the counts show the loss.
        classic->addFault(devices::Match::endpointAddress(kOut), devices::Fault::shortAnswer(c.taken),
                          devices::Occurrence::once());
        MEMORY_TRANSFER done{};
        ASSERT_EQ(kx7bulk::WriteFlashBlock(device, 2, 0x1000, data.data(), c.length, c.stride, &done), STATUS_SUCCESS);
        EXPECT_EQ(done.bytes, c.written);
        EXPECT_EQ(done.padBytes, c.pads);
        machine.usb().unplug(port);
        machine.settle();
        device = nullptr;
    }
}

struct EepromCountCase {
    const char* name;
    ULONG unit;
    bool stride;
    ULONG length;
    UCHAR countByte;
    ULONG written;
};

// Worked numbers: with unit 1 the count byte is the byte count, 5. With unit 2, 6 bytes give 3,
// and 1 byte still gives 1. With stride, 3 data bytes plus 1 pad are 4 frame bytes, which gives 2
// at unit 2; 6 data bytes plus 2 pads give 8 at unit 1.
TEST_F(ClassicCommandsScenario, TheEepromFrameCarriesTheLowAddressByteAndItsCountRule) {
    const EepromCountCase cases[] = {
        {"unit 1", 1, false, 5, 5, 5},
        {"unit 2", 2, false, 6, 3, 6},
        {"unit 2, one byte: at least 1", 2, false, 1, 1, 1},
        {"stride, unit 2: 3 + 1 pad", 2, true, 3, 2, 3},
        {"stride, unit 3: 3 + 1 pad, remainder 1", 3, true, 3, 3, 3},
        {"stride, unit 1: 6 + 2 pads", 1, true, 6, 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto commands = c.stride ? strideMap() : classicMap();
        commands.eepromAddressUnit = c.unit;
        // An end of 0xF0FF keeps 0xF042 with up to eight bytes inside the EEPROM range for every
        // case.
        commands.eepromEndAddress = 0xF0FF;
        plug(commands);
        setInBootloader(true);
        const std::vector<UCHAR> data = {1, 2, 3, 4, 5, 6, 7, 8};
        MEMORY_TRANSFER done{};
        ASSERT_EQ(kx7bulk::WriteEEPROMData(device, 0xF042, data.data(), c.length, c.stride, &done), STATUS_SUCCESS);
        const auto frame = classic->frames().at(0);
        EXPECT_EQ(frame[1], 0x3A);
        // The frame carries only the low address byte, 0x42 of 0xF042, followed by the count byte.
        EXPECT_EQ(frame[2], 0x42);
        EXPECT_EQ(frame[3], c.countByte);
        EXPECT_EQ(done.bytes, c.written);
        // The high address byte joins the answer's value (the model answers
        // the address it wrote).
        EXPECT_EQ(done.answerWord, 0xF042);
        machine.usb().unplug(port);
        machine.settle();
        device = nullptr;
    }
}

}  // namespace
