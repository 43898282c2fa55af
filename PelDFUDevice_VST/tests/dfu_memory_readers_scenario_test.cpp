// The device-memory readers on a prepared chip: what they send, their
// refusals before any request, the identity read's second attempt, the
// page read once in transfer-size blocks, and the section erase's pages.
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/tests/dfu_driver_fixture.h"

namespace {

using namespace dfud;
using namespace peldfu;

// DFU class request code of UPLOAD.
constexpr UCHAR kUpload = 2;

struct Upload {
    USHORT block;
    USHORT length;
};

// Block number (wValue) and length (wLength) of each UPLOAD the chip received since its record was
// last cleared.
std::vector<Upload> uploads(devices::DfuSeBootloaderDevice& chip) {
    std::vector<Upload> out;
    for (const auto& record : chip.transfers(devices::Match::classRequest(kUpload))) {
        out.push_back({record.transfer.setup.wValue, record.transfer.setup.wLength});
    }
    return out;
}

// Erases the chip ran (by address), from its `from`-th command on.
std::vector<ULONG> erasedPages(devices::DfuSeBootloaderDevice& chip, size_t from = 0) {
    std::vector<ULONG> pages;
    const auto commands = chip.executedCommands();
    for (size_t i = from; i < commands.size(); ++i) {
        const auto& command = commands[i];
        // A 5-byte command starting 0x41 is an erase; bytes 1 to 4 hold the address, least
        // significant first. For example, {0x41, 0x00, 0xF8, 0x03, 0x08} gives 0x0803F800.
        if (command.size() == 5 && command[0] == 0x41) {
            pages.push_back(ULONG(command[1]) | ULONG(command[2]) << 8 | ULONG(command[3]) << 16 |
                            ULONG(command[4]) << 24);
        }
    }
    return pages;
}

// Of two written records, the later one (0x0407, revision 1) is returned. The read is one 40-byte
// upload of block 2, and the raw block stays in the context, where byte 16 reads 0xFF.
TEST_F(DfuDriverScenario, TheIdentityReadTakesTheLastWrittenRecordAndKeepsTheRawBlock) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("unidentified");
    product.identityRecords = {{0x0405, 0x3A9C, 0x0000}, {0x0407, 0x3A9C, 0x0001}};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    chips[1]->clearRecord();
    USHORT pid = 1, vid = 1, revision = 1;
    ASSERT_EQ(ST32DFUReadAppPIDVIDInDeviceMemorySpace(device, &pid, &vid, &revision), STATUS_SUCCESS);
    EXPECT_EQ(pid, 0x0407);
    EXPECT_EQ(vid, 0x3A9C);
    EXPECT_EQ(revision, 0x0001);
    const auto sent = uploads(*chips[1]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].block, 2);
    EXPECT_EQ(sent[0].length, 40);
    EXPECT_TRUE(fdo(device)->otpBlockValid);
    EXPECT_EQ(fdo(device)->otpBlock[16], 0xFF);
}

// An area with no record reads as all zeros and still succeeds. After a single stalled upload, the
// second attempt asks for 32 bytes instead of 40.
TEST_F(DfuDriverScenario, ABlankAreaReadsAsNoIdentityAndAFailedUploadIsTriedOnceMoreWithFourRecords) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("unidentified");
    product.identityRecords = {};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    USHORT pid = 1, vid = 1, revision = 1;
    ASSERT_EQ(ST32DFUReadAppPIDVIDInDeviceMemorySpace(device, &pid, &vid, &revision), STATUS_SUCCESS);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(revision, 0);
    EXPECT_TRUE(fdo(device)->otpBlockValid);
    EXPECT_EQ(fdo(device)->otpBlock[0], 0xFF);

    // Clearing the record before adding the fault leaves only the two retried uploads to count.
    chips[1]->clearRecord();
    chips[1]->addFault(devices::Match::classRequest(kUpload), devices::Fault::stall(), devices::Occurrence::once());
    ASSERT_EQ(ST32DFUReadAppPIDVIDInDeviceMemorySpace(device, &pid, &vid, &revision), STATUS_SUCCESS);
    const auto sent = uploads(*chips[1]);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].length, 40);
    EXPECT_EQ(sent[1].length, 32);
}

// A single answer cut to 12 bytes still yields the first record's product ID.
TEST_F(DfuDriverScenario, AShortUploadOnlyCountsTheRecordsThatArrivedWhole) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("unidentified");
    product.identityRecords = {{0x0405, 0x3A9C, 0x0000}, {0x0407, 0x3A9C, 0x0001}};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    // 12 bytes: record 0 whole, record 1 cut after its product ID.
    chips[1]->addFault(devices::Match::classRequest(kUpload), devices::Fault::shortAnswer(12),
                       devices::Occurrence::once());
    USHORT pid = 0, vid = 0, revision = 0;
    ASSERT_EQ(ST32DFUReadAppPIDVIDInDeviceMemorySpace(device, &pid, &vid, &revision), STATUS_SUCCESS);
    EXPECT_EQ(pid, 0x0405);
}

// With block 63 requested, the upload goes out as block 65 of 2048 bytes. The two refusals that
// follow (length 4096 and length 3) send no transfer at all.
TEST_F(DfuDriverScenario, TheVersionReadUploadsItsBlockAndRefusesLengthsItCannotServe) {
    WDFDEVICE device = plugProduct("yoke-1");
    ASSERT_NE(device, nullptr);
    chips[1]->clearRecord();
    USHORT first = 0, second = 0;
    ASSERT_EQ(ST32DFUReadUpperVersionInDeviceMemorySpace(device, 0x08020000, 63, 0, &first, &second), STATUS_SUCCESS);
    EXPECT_EQ(first, 0x0304);
    const auto sent = uploads(*chips[1]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].block, 65);
    EXPECT_EQ(sent[0].length, 2048);

    chips[1]->clearRecord();
    EXPECT_EQ(ST32DFUReadUpperVersionInDeviceMemorySpace(device, 0x08020000, 0, 4096, &first, nullptr),
              STATUS_NOT_IMPLEMENTED);
    // The one-word rule reads 4 bytes from the end: 3 are too few.
    EXPECT_EQ(ST32DFUReadUpperVersionInDeviceMemorySpace(device, 0x08020000, 0, 3, &first, nullptr),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(chips[1]->transfers().empty());
}

// The 16 KB page at 0x0800C000 is read once, as eight uploads of blocks 2 to 9. With a page size
// of 3000 the read is refused before any transfer, and the serial is set to 0; it starts at 7 so
// the reset can be seen.
TEST_F(DfuDriverScenario, TheSerialReadReadsThePageOnceAndRefusesAPageItCannotSplit) {
    WDFDEVICE device = plugProduct("yoke-1");
    ASSERT_NE(device, nullptr);
    chips[1]->clearRecord();
    ULONG64 serial = 0;
    UCHAR idByte = 0;
    ASSERT_EQ(ST32DFUReadManuSerialNumberInDeviceMemorySpace(device, 0x0800C000, 1, &serial, TRUE, &idByte),
              STATUS_SUCCESS);
    EXPECT_EQ(serial, 0x0102030405060708ull);
    EXPECT_EQ(idByte, 0x11);
    const auto sent = uploads(*chips[1]);
    ASSERT_EQ(sent.size(), 8u);  // 16 KB in 2 KB blocks
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].block, 2 + i);

    chips[1]->clearRecord();
    fdo(device)->caps.eepromPageSize = 3000;
    serial = 7;
    EXPECT_EQ(ST32DFUReadManuSerialNumberInDeviceMemorySpace(device, 0x0800C000, 1, &serial, TRUE, &idByte),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(serial, 0u);
    EXPECT_TRUE(chips[1]->transfers().empty());
}

TEST_F(DfuDriverScenario, TheSectionEraseErasesEachPageOfTheSectionAndRefusesOneNotDescribed) {
    WDFDEVICE gamepad = plugProduct("gamepad-1");
    ASSERT_NE(gamepad, nullptr);
    // Counting commands first lets erasedPages() skip those run during preparation.
    size_t before = chips[1]->executedCommands().size();
    ASSERT_EQ(ST32DFUEraseEEPROMSectionInDeviceMemorySpace(gamepad, 1), STATUS_SUCCESS);
    std::vector<ULONG> want;
    // Section 1's pages: 0x8000 bytes in 2048-byte steps gives 16 pages, from 0x08037800 to
    // 0x0803F000.
    for (ULONG page = 0x08037800; page < 0x08037800 + 0x8000; page += 2048) want.push_back(page);
    EXPECT_EQ(erasedPages(*chips[1], before), want);
    EXPECT_EQ(chips[1]->readMemory(0x08037800, 1)[0], 0xFF);

    before = chips[1]->executedCommands().size();
    ASSERT_EQ(ST32DFUEraseEEPROMSectionInDeviceMemorySpace(gamepad, 0), STATUS_SUCCESS);
    EXPECT_EQ(erasedPages(*chips[1], before), std::vector<ULONG>{0x0803F800});
    EXPECT_EQ(ST32DFUEraseEEPROMSectionInDeviceMemorySpace(gamepad, 2), STATUS_INVALID_PARAMETER);
    // Clears port 1 so the sidestick can be plugged there; plugProduct then replaces chips[1].
    unplugAll();

    WDFDEVICE sidestick = plugProduct("sidestick-1");
    ASSERT_NE(sidestick, nullptr);
    chips[1]->clearRecord();
    // The sidestick describes no such section: the erase is refused and nothing is sent.
    EXPECT_EQ(ST32DFUEraseEEPROMSectionInDeviceMemorySpace(sidestick, 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(chips[1]->transfers().empty());
}

}  // namespace
