// Downloading an image into an ST bootloader's flash through the DFU
// driver: the pages it touches erased and nothing else, the image where it
// was sent and kept across runs, the chip's polls waited for; a chip that
// refuses a step named with its status and left in dfuIDLE; bad input
// refused before anything reaches the chip.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "devices/dfuse_bootloader_device.h"
#include "tools/lab/dfu_download.h"
#include "tools/lab/lab_session.h"
#include "tools/lab/tests/lab_program.h"

namespace {

namespace fs = std::filesystem;
using devices::DfuSeStatusAnswer;

// The DFU product plugged by name in each test; the first device plugged gets ID 1, which the
// later lookups rely on.
constexpr const char* kChip = "throttle-quadrant-1";

// Each byte is i*7 plus i/256, truncated to a byte, so the pattern does not repeat every 256
// bytes: byte 1 is 7 and byte 256 is 1793 mod 256 = 1. An image shifted by a whole 256-byte step
// would therefore not compare equal.
std::vector<UCHAR> pattern(std::size_t length) {
    std::vector<UCHAR> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = UCHAR(i * 7 + (i >> 8));
    return bytes;
}

class DfuDownloadTest : public ::testing::Test {
protected:
    // Each test gets its own state folder, named by the test and the process ID, and emptied
    // first. A saved state from an earlier run or a parallel process then cannot leak in. The
    // fixed seed keeps the plugged chip's contents the same from run to run.
    void SetUp() override {
        options.stateFolder = fs::temp_directory_path() /
                              fmt::format("lab-dfu-download-{}-{}",
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(options.stateFolder);
        options.seed = 5;
    }
    void TearDown() override { fs::remove_all(options.stateFolder); }

    lab::LabOptions options;
};

// The first string gives 128 sectors of 2 KB, which is 0x40000 bytes and so ends at 0x08040000. In
// the mixed string, four 16 KB sectors put sector 4 at 0x08010000. The whole mixed layout is 64 KB
// + 64 KB + 7 × 128 KB = 1 MB, which ends at 0x08100000.
TEST(DfuSegmentTest, TheFlashLayoutComesFromTheSegmentString) {
    const auto uniform = lab::parseDfuSegment("@Internal Flash  /0x08000000/128*0002Kg");
    ASSERT_TRUE(uniform);
    EXPECT_EQ(uniform->sectors.size(), 128u);
    EXPECT_EQ(uniform->base(), 0x08000000u);
    EXPECT_EQ(uniform->end(), 0x08040000u);
    EXPECT_TRUE(uniform->sectors[5].erasable && uniform->sectors[5].writable);

    const auto mixed = lab::parseDfuSegment("@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Ka");
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->sectors.size(), 12u);
    EXPECT_EQ(mixed->sectors[4].address, 0x08010000u);
    EXPECT_EQ(mixed->sectors[4].size, 64u * 1024);
    EXPECT_EQ(mixed->end(), 0x08100000u);
    EXPECT_FALSE(mixed->sectors[11].writable);  // 'a': read only

    // These lack, in order: an address; the 0x prefix; any sectors; a known access letter; any
    // access letter. The last one's sectors run past the top of the 32-bit address space.
    for (const char* broken : {"@Internal Flash", "@Flash /08000000/4*2Kg", "@Flash /0x08000000/", "@Flash /0x08000000/4*2Kz",
                               "@Flash /0x08000000/4*2K", "@Flash /0xFFFFF000/4*2Kg"}) {
        EXPECT_FALSE(lab::parseDfuSegment(broken)) << broken;
    }
}

TEST_F(DfuDownloadTest, TheImageLandsWhereItWasSentAndStaysAcrossRuns) {
    const std::vector<UCHAR> image = pattern(5000);
    // With 2 KB pages, 0x800 + 5000 = 0x1B88, so the image covers pages 1, 2 and 3.
    constexpr ULONG kAddress = 0x08000800;  // page 1; the image ends in page 3
    std::vector<UCHAR> pageZero;
    {
        lab::LabSession session(options, "test");
        lab::PluggedDevice& device = session.plugDfuChip(kChip);
        auto chip = device.dfuChip;
        pageZero = chip->readMemory(0x08000000, 0x800);
        // Plugging already runs driver commands on the chip, so only the commands after this count
        // are the download's.
        const std::size_t commandsBefore = chip->executedCommands().size();  // the driver's own, at its start
        const lab::DfuDownloadResult result = lab::downloadToDfuChip(session, device, image, kAddress);

        EXPECT_EQ(result.pagesErased, 3u);
        EXPECT_EQ(result.blocks, 3u);
        EXPECT_EQ(chip->readMemory(kAddress, image.size()), image);
        EXPECT_EQ(chip->readMemory(0x08000000, 0x800), pageZero);  // a page it does not touch is kept
        // The 3192 bytes from the image's end up to kAddress + 0x2000 read as erased flash.
        EXPECT_EQ(chip->readMemory(kAddress + 5000, 0x2000 - 5000), std::vector<UCHAR>(0x2000 - 5000, 0xFF));
        const std::vector<std::vector<UCHAR>> all = chip->executedCommands();
        const std::vector<std::vector<UCHAR>> commands(all.begin() + std::ptrdiff_t(commandsBefore), all.end());
        // The download sends three erases, one per page starting at 0x08000800, then one address
        // pointer. The address bytes are little-endian, so 00 08 00 08 is 0x08000800.
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(commands[0], (std::vector<UCHAR>{0x41, 0x00, 0x08, 0x00, 0x08}));
        EXPECT_EQ(commands[2], (std::vector<UCHAR>{0x41, 0x00, 0x18, 0x00, 0x08}));
        EXPECT_EQ(commands[3], (std::vector<UCHAR>{0x21, 0x00, 0x08, 0x00, 0x08}));
        // Each of the 7 downloads is waited for as long as the chip asked.
        EXPECT_EQ(result.pollWaits, std::chrono::milliseconds(7 * chip->options().pollTimeoutMs));
        EXPECT_GE(result.elapsed, result.pollWaits);
        EXPECT_EQ(chip->state(), peldfu::dfuIDLE);
        session.save();
    }
    // A second session on the same state folder reloads the saved device, which shows that flash
    // contents persist.
    lab::LabSession again(options, "test");
    lab::PluggedDevice& device = again.find("1", true);
    ASSERT_TRUE(device.dfuChip);
    EXPECT_EQ(device.dfuChip->readMemory(kAddress, image.size()), image);
}

TEST_F(DfuDownloadTest, ARefusingChipIsNamedAndLeftIdle) {
    struct Case {
        const char* name;
        std::function<void(devices::DfuSeBootloaderDevice&)> arrange;
        const char* named;  // in the refusal
    };
    // GETSTATUS requests of a one-page download: to idle, the erase's two,
    // the pointer's two, then the first block's.
    const DfuSeStatusAnswer failedProgramming{peldfu::errPROG, peldfu::dfuERROR, 0};
    const Case cases[] = {
        {"read-protected", [](devices::DfuSeBootloaderDevice& chip) { chip.setReadProtected(true); },
         "the erase of the page at 0x08000000: errTARGET"},
        {"programming fails",
         [&](devices::DfuSeBootloaderDevice& chip) {
             // Each nullopt leaves that GETSTATUS to the chip's own answer. Only the sixth one,
             // the first block's, reports errPROG.
             chip.scriptGetStatus({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   failedProgramming});
         },
         "block 2 (0x08000000, 1024 bytes): errPROG"},
    };
    lab::LabSession session(options, "test");
    lab::PluggedDevice& device = session.plugDfuChip(kChip);
    auto chip = device.dfuChip;
    const std::vector<UCHAR> before = chip->readMemory(0x08000800, 0x800);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run on the same chip one after another, so each must leave it idle for the
        // next.
        c.arrange(*chip);
        try {
            (void)lab::downloadToDfuChip(session, device, pattern(1024), std::nullopt);
            ADD_FAILURE() << "the download did not fail";
        } catch (const lab::DfuChipRefusal& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(c.named), std::string::npos) << refusal.what();
        }
        EXPECT_EQ(chip->state(), peldfu::dfuIDLE);
        // Read protection is lifted after every case, so the later case reaches the programming
        // step.
        chip->setReadProtected(false);
    }
    // The 1024-byte image fits in page 0, so page 1 must survive both refusals.
    EXPECT_EQ(chip->readMemory(0x08000800, 0x800), before);  // past the image: never touched
}

TEST_F(DfuDownloadTest, AnImageOutsideTheFlashReachesNothing) {
    lab::LabSession session(options, "test");
    lab::PluggedDevice& device = session.plugDfuChip(kChip);
    auto chip = device.dfuChip;
    const ULONG flashBytes = chip->options().flash.size;
    // With the record cleared, any request a rejected download sent would show up in the count
    // below.
    chip->clearRecord();
    const std::size_t commandsBefore = chip->executedCommands().size();
    const struct {
        std::size_t length;
        std::optional<ULONG> address;
    } cases[] = {{0, std::nullopt}, {flashBytes + 1, std::nullopt}, {16, 0x20000000}, {16, 0x08000000 + flashBytes - 8}};
    for (const auto& c : cases) {
        EXPECT_THROW((void)lab::downloadToDfuChip(session, device, pattern(c.length), c.address), lab::LabError);
    }
    EXPECT_EQ(chip->executedCommands().size(), commandsBefore);
    EXPECT_EQ(chip->count(devices::Match{}), 0u);
}

using lab_program::LabCommand;

// Device 1 is the DFU chip and device 2 is a bulk product, which must be refused as not an ST
// bootloader.
TEST_F(LabCommand, DfuDownloadReportsTheDownloadAndRefusesBadInput) {
    ASSERT_EQ(run(std::string("plug ") + kChip).status, 0);
    ASSERT_EQ(run("plug 3").status, 0);
    {
        std::ofstream(dir / "image.bin", std::ios::binary).write("0123456789", 10);
        std::ofstream(dir / "empty.bin", std::ios::binary);
        std::ofstream big(dir / "big.bin", std::ios::binary);
        const std::string page(2048, 'x');
        // 129 pages of 2 KB is one page more than the 128-page flash.
        for (int i = 0; i < 129; ++i) big << page;
    }
    // Ten bytes at 0x08001000 lie inside one page and fit in one block.
    const lab_program::json done = runJson("dfu-download 1 image.bin --address 0x08001000");
    EXPECT_EQ(done["download"]["address"], 0x08001000);
    EXPECT_EQ(done["download"]["bytes"], 10);
    EXPECT_EQ(done["download"]["pagesErased"], 1);
    EXPECT_EQ(done["download"]["blocks"], 1);

    const struct {
        const char* arguments;
        const char* message;
    } refusals[] = {
        {"dfu-download 1 missing.bin", "is not a file that can be read"},
        {"dfu-download 1 empty.bin", "the image is empty"},
        {"dfu-download 1 big.bin", "do not fit the chip's flash"},
        {"dfu-download 1 image.bin --address 0x20000000", "do not fit the chip's flash"},
        {"dfu-download 1 image.bin --address flash", "is not a 32-bit number"},
        {"dfu-download 2 image.bin", "not an ST bootloader"},
        {"dfu-download 9 image.bin", "9"},
    };
    // Every refusal must exit with status 1 and name the problem on stderr. Device 9 was never
    // plugged, so its message only needs to carry the number.
    for (const auto& refusal : refusals) {
        const lab_program::Outcome outcome = run(refusal.arguments);
        EXPECT_EQ(outcome.status, 1) << refusal.arguments << "\n" << outcome.out;
        EXPECT_NE(outcome.err.find(refusal.message), std::string::npos) << refusal.arguments << ": " << outcome.err;
    }
}

}  // namespace
