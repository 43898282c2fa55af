// The data store's nine control codes and the link stress test as an
// application sends them: the minimum buffers, the bridge saying "no
// module", the detected link values with default retry fields, and each
// code's result.
#include <cstring>
#include <string>

#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/tests/module_store_fixture.h"

using namespace module_store_scenario;
using namespace kx7bulk::nvds;
using nvds_images::Build;
using nvds_images::ValidEntries;

namespace {

// Copies the record's raw bytes, padding included, the same way an application passes the
// structure as a control input.
template <typename Record>
Bytes BytesOf(const Record& record) {
    Bytes bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// The smallest input and output each control code accepts, used both to provoke short-buffer
// failures and to make valid calls.
struct CodeSizes {
    ULONG code;
    ULONG input;
    ULONG output;
    // Set to 0 for 0x222054 and 0x222058, which fail with a status and report no module code
    // instead.
    std::size_t resultCodeAt;  // where the module code is when the code reports one
};

const std::vector<CodeSizes> kCodes = {
    {0x222054, 32, 4096, 0},    {0x222058, 36, 4, 0},       {0x22205C, 316, 12, 4},
    {0x222060, 56, 4, 0},       {0x222064, 20, 4, 0},       {0x222068, 4128, 12, 4},
    {0x22206C, 32, 4112, 4104}, {0x222070, 36, 4112, 4108}, {0x222074, 32, 4112, 4104},
};

class ModuleStoreControl : public ModuleStoreScenario {
protected:
    // A read request the tests use as the one with the link values given.
    NVDS_READ_REQUEST explicitRead() const { return readRequest(3); }
};

// Checks each code one byte short on the input side, and on the output side wherever the output is
// larger than 4. The control count shows that none of these calls reached the device.
TEST_F(ModuleStoreControl, ShortBuffersFailWithTheRetrievalStatusBeforeAnyTraffic) {
    startWith(Build(ValidEntries()));
    const std::size_t controls = controlCount();
    for (const CodeSizes& c : kCodes) {
        // 0x222054's output of 4 is its size query: one byte short of the image instead.
        EXPECT_EQ(call(handle, c.code, Bytes(c.input - 1), c.output).status, STATUS_BUFFER_TOO_SMALL) << std::hex << c.code;
        if (c.output > 4) {
            EXPECT_EQ(call(handle, c.code, Bytes(c.input), c.output - 1).status, STATUS_BUFFER_TOO_SMALL)
                << std::hex << c.code;
        }
    }
    // An output of 3 is below the four-byte length that 0x222058 returns, so it is too small.
    EXPECT_EQ(call(handle, 0x222058, Bytes(36), 3).status, STATUS_BUFFER_TOO_SMALL);
    // Empty input makes 0x222054 a size query; an output of 3 there is refused as an invalid
    // parameter rather than too small.
    EXPECT_EQ(call(handle, 0x222054, {}, 3).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(controlCount(), controls);
    EXPECT_TRUE(model->moduleCommands().empty());
}

TEST_F(ModuleStoreControl, TheSizeQueryTalksToNobody) {
    startWith(Build(ValidEntries()));
    const std::size_t controls = controlCount();
    // The size query answers 4096 from the driver alone, with no control transfer.
    const Reply reply = call(handle, 0x222054, {}, 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), 4096u);
    EXPECT_EQ(controlCount(), controls);
}

// With no module, the two read codes fail with STATUS_DEVICE_NOT_CONNECTED. The others succeed and
// report 0x400050 at their result offset. No module command is sent and no connection is made.
TEST_F(ModuleStoreControl, ABridgeWithoutModuleFailsTheReadsAndIsReportedByTheOthers) {
    startWith(Build(ValidEntries()));
    model->setBridgeStatus(0);
    for (const CodeSizes& c : kCodes) {
        Bytes input(c.input, 0);
        // 0x222068 checks its image length first (4095 is refused further down), so 4096 is placed
        // at offset 4108 for the call to reach the bridge check.
        if (c.code == 0x222068) {
            const ULONG imageLength = 4096;
            std::memcpy(input.data() + 4108, &imageLength, sizeof(imageLength));
        }
        const Reply reply = call(handle, c.code, input, c.output);
        if (c.code == 0x222054 || c.code == 0x222058) {
            EXPECT_EQ(reply.status, STATUS_DEVICE_NOT_CONNECTED) << std::hex << c.code;
            continue;
        }
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(reply.word(c.resultCodeAt), 0x400050u) << std::hex << c.code;
    }
    EXPECT_TRUE(model->moduleCommands().empty());
    EXPECT_EQ(connections(), 0u);
}

// The module never answers a read, so every attempt fails. The request's 1000 attempts are cut to
// five, with five set-position commands and five connections. The delays of a million ms are
// clearly not used, since the whole call ends within 60 s.
TEST_F(ModuleStoreControl, LinkValuesLeftZeroTakeTheDetectedOnesAndFiveAttemptsWhateverTheRequestSays) {
    startWith(Build(ValidEntries()));
    model->addModuleFault(ModuleAnswerFault::of(cmd::kRead, ModuleAnswerFault::Kind::Silent));
    NVDS_READ_REQUEST request{};
    request.initialBaud = 19200;  // ignored: the clock selector is 0
    request.targetBaud = 57600;
    request.readAttempts = 1000;
    request.readRetryDelayMs = 1'000'000;
    request.readSuccessDelayMs = 1'000'000;
    request.skipReadValidation = 1;
    request.dumpReadImage = 1;
    const auto before = machine.now();
    const Reply reply = call(handle, 0x22206C, BytesOf(request), sizeof(NVDS_READ_RESULT));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(NVDS_READ_RESULT));
    EXPECT_EQ(reply.word(4104), 0x400049u);
    EXPECT_EQ(reply.word(4096), 0u);
    EXPECT_EQ(count(cmd::kSetPosition), 5u);
    EXPECT_EQ(connections(), 5u);
    // Every store command runs at 115200 even though the request asks for 57600.
    for (const auto& c : storeCommands()) EXPECT_EQ(c.baud, 115200u);
    EXPECT_LT(machine.now() - before, 60s);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreControl, ReadsReturnTheImageTheTagAndTheRecords) {
    auto stored = Build(ValidEntries());
    // The stray byte lies outside every entry, so only a raw image shows it.
    stored[3000] = 0x5A;  // a stray byte in the free space
    startWith(stored);

    // 0x22206C with the link given and validation skipped: the record holds
    // the image as the module keeps it, and the check that repairs it
    // still calls it valid.
    auto request = explicitRead();
    request.skipReadValidation = 1;
    Reply reply = call(handle, 0x22206C, BytesOf(request), sizeof(NVDS_READ_RESULT));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(NVDS_READ_RESULT));
    EXPECT_EQ(Bytes(reply.output.begin(), reply.output.begin() + 4096), stored);
    EXPECT_EQ(reply.word(4096), 4096u);
    // The CRC comes back in the low 16 bits of the word at 4100 and covers the whole 4096-byte
    // image.
    EXPECT_EQ(reply.word(4100) & 0xFFFF, kx7bulk::ModuleCrc16(stored.data(), 4096));
    EXPECT_EQ(reply.word(4104), kSuccess);
    EXPECT_EQ(reply.word(4108), 1u);

    // 0x222054: the image (repaired by the read's own check).
    reply = call(handle, 0x222054, BytesOf(explicitRead()), 4096);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4096u);
    // The read's check has repaired the image, so the stray byte at 3000 is gone.
    EXPECT_EQ(reply.output, Build(ValidEntries()));
    auto noAttempt = explicitRead();
    // With no read attempt there is no image, so the call fails.
    noAttempt.readAttempts = 0;
    EXPECT_EQ(call(handle, 0x222054, BytesOf(noAttempt), 4096).status, STATUS_UNSUCCESSFUL) << "no image to return";

    // 0x222058: the rounded length, then the data.
    NVDS_TAG_READ_REQUEST tagRequest{};
    tagRequest.read = explicitRead();
    tagRequest.tag = 5;
    reply = call(handle, 0x222058, BytesOf(tagRequest), 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    // An output of 4 returns only the length: tag 5's five data bytes are rounded up to 8.
    EXPECT_EQ(reply.word(0), 8u);
    reply = call(handle, 0x222058, BytesOf(tagRequest), 16);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 8u);
    // The bytes past the data are filled with 0xFF.
    EXPECT_EQ(Bytes(reply.output.begin(), reply.output.begin() + 8), (Bytes{0x50, 0x51, 0x52, 0x53, 0x54, 0xFF, 0xFF, 0xFF}));
    tagRequest.tag = 42;
    // Tag 42 is not stored, so both the length form and the data form fail.
    EXPECT_EQ(call(handle, 0x222058, BytesOf(tagRequest), 4).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(call(handle, 0x222058, BytesOf(tagRequest), 16).status, STATUS_UNSUCCESSFUL);

    // 0x222070: the long form when it fits, else the short one.
    tagRequest.tag = 5;
    reply = call(handle, 0x222070, BytesOf(tagRequest), sizeof(NVDS_TAG_READ_RESULT));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    // With the full result size the long form is returned: the tag at byte 0, the data from byte
    // 1, the rounded length at 4100, the result at 4108 and the stored length 5 at 4112.
    EXPECT_EQ(reply.information, 4156u);
    EXPECT_EQ(reply.output[0], 5);
    EXPECT_EQ(Bytes(reply.output.begin() + 1, reply.output.begin() + 9), (Bytes{0x50, 0x51, 0x52, 0x53, 0x54, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(reply.word(4100), 8u);
    EXPECT_EQ(reply.word(4108), kSuccess);
    EXPECT_EQ(reply.word(4112), 5u);
    reply = call(handle, 0x222070, BytesOf(tagRequest), 4120);
    EXPECT_EQ(reply.information, 4112u);
    // 4120 bytes is too small for the long form, so 4112 are returned and the word at 4112 keeps
    // the kUntouched fill in all four bytes.
    EXPECT_EQ(reply.word(4112), ULONG(kUntouched) * 0x01010101u) << "no stored length in the short form";
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreControl, WritesAndErasesReportTheirResults) {
    const auto stored = Build(ValidEntries());
    startWith(stored);

    // 0x22205C: 257 bytes are refused before the module hears anything.
    NVDS_TAG_WRITE_REQUEST tagWrite{};
    tagWrite.read = explicitRead();
    tagWrite.tag = 42;
    tagWrite.dataLength = 257;
    tagWrite.writeAttempts = 2;
    Reply reply = call(handle, 0x22205C, BytesOf(tagWrite), 12);
    // A data length of 257 is refused before any module command is sent.
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(model->moduleCommands().empty());

    tagWrite.dataLength = 3;
    tagWrite.data[0] = 1;
    tagWrite.data[1] = 2;
    tagWrite.data[2] = 3;
    tagWrite.data[3] = 0x99;  // past the length: becomes fill
    reply = call(handle, 0x22205C, BytesOf(tagWrite), 12);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 12u);
    auto expected = nvds_images::ValidEntries();
    expected.push_back({42, {1, 2, 3}, 6});
    EXPECT_EQ(model->store(), Build(expected));
    // Word 0 holds the three bytes written, word 4 the result, and the low half of word 8 the CRC
    // of the whole new store image.
    EXPECT_EQ(reply.word(0), 3u);
    EXPECT_EQ(reply.word(4), kSuccess);
    EXPECT_EQ(reply.word(8) & 0xFFFF, kx7bulk::ModuleCrc16(Build(expected).data(), 4096));

    // 0x222060: the entry goes again.
    NVDS_TAG_ERASE_REQUEST tagErase{};
    tagErase.tagRead.read = explicitRead();
    tagErase.tagRead.tag = 42;
    tagErase.writeAttempts = 2;
    reply = call(handle, 0x222060, BytesOf(tagErase), 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), kSuccess);
    // Erasing tag 42 leaves the store exactly as it was before the write.
    EXPECT_EQ(model->store(), stored);

    // 0x222068: a whole image; a wrong length is refused.
    auto write = std::make_unique<NVDS_WRITE_REQUEST>();
    std::memset(write.get(), 0, sizeof(*write));
    write->clockSelector = 16;
    write->initialBaud = 9600;
    write->targetBaud = 115200;
    // The byte value i / 16 repeats each value 16 times, so a misplaced block would show in the
    // comparison below.
    for (ULONG i = 0; i < 4096; ++i) write->image[i] = UCHAR(i / 16);
    write->imageLength = 4095;
    write->writeAttempts = 2;
    // An image length of 4095 is refused; only 4096 is accepted.
    EXPECT_EQ(call(handle, 0x222068, BytesOf(*write), 12).status, STATUS_INVALID_PARAMETER);
    write->imageLength = 4096;
    reply = call(handle, 0x222068, BytesOf(*write), 12);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(0), 4096u);
    EXPECT_EQ(reply.word(4), kSuccess);
    EXPECT_EQ(reply.word(8) & 0xFFFF, kx7bulk::ModuleCrc16(write->image, 4096));
    EXPECT_EQ(model->store(), Bytes(write->image, write->image + 4096));

    // 0x222064: the store erased.
    NVDS_ERASE_REQUEST erase{16, 9600, 115200, 2, 100};
    reply = call(handle, 0x222064, BytesOf(erase), 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(0), kSuccess);
    // The erase leaves all 4096 bytes at 0xFF.
    EXPECT_EQ(model->store(), Bytes(4096, 0xFF));

    // An erased store has no tail: a tagged write cannot place its entry.
    tagWrite.read.skipReadValidation = 1;
    tagWrite.skipPreValidation = 1;
    reply = call(handle, 0x22205C, BytesOf(tagWrite), 12);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The call itself succeeds, but the module result is 0x40002E and zero bytes are written.
    EXPECT_EQ(reply.word(4), 0x40002Eu);
    EXPECT_EQ(reply.word(0), 0u);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreControl, TheStressTestCyclesAndReportsTheFirstFailedIteration) {
    startWith(Build(ValidEntries()));
    // The low 16 bits give the iteration count, 3; bit 16 is the flag the message below names as
    // bit 0, which returns the device to bulk mode 0. Each iteration makes one connection, one
    // set-position command and 16 reads, and 0 means no iteration failed.
    Reply reply = call(handle, 0x222098, wordBytes({3 | 1u << 16}), 4);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), 0u);
    EXPECT_EQ(count(cmd::kSetPosition), 3u);
    EXPECT_EQ(count(cmd::kRead), 3u * 16);
    EXPECT_EQ(connections(), 3u);
    EXPECT_EQ(driver()->bulkMode, 0) << "flag bit 0: back in bulk mode 0";
    EXPECT_FALSE(connected());

    forget();
    // The second iteration's bulk-mode announcement stays silent, so the run stops there, reports
    // 2 and has made two connections.
    model->setBulkModeAnnouncements({devices::BulkModeAnnouncement::Normal, devices::BulkModeAnnouncement::Silent});
    reply = call(handle, 0x222098, wordBytes({5 | 1u << 16}), 4);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(0), 2u);
    EXPECT_EQ(connections(), 2u);

    // Counts of 0 and 101 are answered with 0xFFFFFFFF instead of a failing status.
    EXPECT_EQ(call(handle, 0x222098, wordBytes({0}), 4).word(0), 0xFFFFFFFFu);
    EXPECT_EQ(call(handle, 0x222098, wordBytes({101}), 4).word(0), 0xFFFFFFFFu);
    model->setBridgeStatus(0);
    // A bridge without a module fails the stress test outright.
    EXPECT_EQ(call(handle, 0x222098, wordBytes({1}), 4).status, STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace

namespace {

TEST_F(ModuleStoreControl, LinkValuesUnknownRunDetectionFirst) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    // Clearing the detected values makes the read run detection before it connects; detection then
    // stores the target baud it found, 115200.
    moduleCaps().detectionDone = 0;
    moduleCaps().clockSelector = 0;
    moduleCaps().initialBaud = 0;
    moduleCaps().targetBaud = 0;
    Reply reply = call(handle, 0x22206C, Bytes(32), sizeof(NVDS_READ_RESULT));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(4104), kSuccess);
    EXPECT_EQ(Bytes(reply.output.begin(), reply.output.begin() + 4096), stored);
    EXPECT_EQ(moduleCaps().detectionDone, 1u);
    EXPECT_EQ(moduleCaps().targetBaud, 115200u);

    // A module that never answers the loader's probe: detection fails.
    moduleCaps().detectionDone = 0;
    // With the probe never answered, detection fails. The read still returns success but reports
    // 0x40004E, the image read fails with STATUS_INVALID_DEVICE_STATE, and no set-position command
    // is ever sent.
    model->addModuleFault(ModuleAnswerFault::of(cmd::kProbe, ModuleAnswerFault::Kind::Silent));
    forget();
    reply = call(handle, 0x22206C, Bytes(32), sizeof(NVDS_READ_RESULT));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(4104), 0x40004Eu);
    EXPECT_EQ(call(handle, 0x222054, Bytes(32), 4096).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(count(cmd::kSetPosition), 0u);
    EXPECT_FALSE(connected());
}

}  // namespace
