// Firmware files in the driver: read within the size the product's flash
// takes, the header checked, a scrambled file unscrambled in place, the
// checksum over zero-padded words, and the processor a file is for. Each
// failure gives its result code in the device's family, and no pool is left.
#include "kx7bulk/update/firmware_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driverutils/file_dump.h"
#include "kx7bulk/firmware_format/scrambler.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Classic caps: flash 0x1000 to 0x1FFF in a unit of 1 gives 4096 bytes, and FirmwareFileLimit adds
// 128 to that, so ReadBulkFile takes files of up to 4224 bytes.
BASIC_DEVICE_CAPS classicCaps() {
    BASIC_DEVICE_CAPS caps{};
    caps.productCode = 1;
    caps.flashAddressUnit = 1;
    caps.flashStartAddress = 0x1000;
    caps.flashEndAddress = 0x1FFF;  // 4096 bytes: files up to 4224
    return caps;
}

// Same flash as classicCaps, so the size limit is unchanged; only the product code, the update
// family and the extra processor differ, which changes the result codes and the processor lookup.
BASIC_DEVICE_CAPS secondFamilyCaps() {
    BASIC_DEVICE_CAPS caps = classicCaps();
    caps.productCode = 23;
    caps.txUpdateFamily = 1;
    caps.extraMcuCount = 1;
    return caps;
}

// A plain, balanced file of `length` bytes (header included).
Bytes plainFile(std::size_t length, ULONG family = 2, ULONG variant = 0) {
    // Bytes 0 to 127 hold the header and stay zero except for the fields written below, which is
    // why a 127-byte file is one byte too short.
    Bytes file(length, 0);
    // Each payload byte is i * 7 truncated to a byte, so the content depends on its position and a
    // shifted copy or a missed unscramble shows up as a mismatch.
    for (std::size_t i = 128; i < length; ++i) file[i] = UCHAR(i * 7);
    std::memcpy(file.data(), "FWFG", 4);
    std::memcpy(file.data() + 76, &family, 4);
    std::memcpy(file.data() + 100, &variant, 4);
    // The balance goes in last because any byte written after it would break the file's checksum.
    firmware::writeBalance(file);
    return file;
}

class FirmwareFileTest : public ::testing::Test {
protected:
    // Each test must free every pool block it was handed, such as a buffer returned by
    // ReadBulkFile, or this count stays above zero.
    void TearDown() override { EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u); }

    // Stores `bytes` in the machine's file system; the kernel name.
    std::u16string store(const std::string& name, const Bytes& bytes) {
        std::u16string path = u"\\??\\C:\\" + std::u16string(name.begin(), name.end());
        EXPECT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(path.c_str()), bytes.data(), ULONG(bytes.size())),
                  STATUS_SUCCESS);
        return path;
    }
    static PCWSTR wide(const std::u16string& text) { return reinterpret_cast<PCWSTR>(text.c_str()); }

    sim::Machine machine{kt::seeded()};
};

TEST_F(FirmwareFileTest, ReadingAFileStopsAtWhatTheFlashTakes) {
    const BASIC_DEVICE_CAPS classic = classicCaps();
    const BASIC_DEVICE_CAPS second = secondFamilyCaps();
    ASSERT_EQ(kx7bulk::FirmwareFileLimit(classic), 4224u);
    struct Case {
        const char* what;
        const BASIC_DEVICE_CAPS* caps;
        std::size_t size;  // 0: no file
        NTSTATUS status;
        ULONG result;
    };
    const Case cases[] = {
        {"exactly the limit", &classic, 4224, STATUS_SUCCESS, 99},
        {"one past the limit", &classic, 4225, STATUS_UNSUCCESSFUL, 6},
        {"one past, second family", &second, 4225, STATUS_UNSUCCESSFUL, 0x400007},
        {"no such file", &classic, 0, STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {"no such file, second family", &second, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0x400004},
    };
    for (const Case& c : cases) {
        // A size of 0 stores nothing and points at a name that was never written, to get the
        // not-found result.
        std::u16string path = c.size > 0 ? store("fw.bin", plainFile(c.size)) : u"\\??\\C:\\missing.bin";
        PUCHAR buffer = nullptr;
        // A result of 99 that is still there after a successful read shows that success leaves the
        // result code untouched.
        ULONG length = 0, result = 99;
        // The second-family cases expect different result codes from the classic ones for the same
        // failure.
        EXPECT_EQ(kx7bulk::ReadBulkFile(c.caps, wide(path), &buffer, &length, &result), c.status) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(length, c.size);
            EXPECT_EQ(Bytes(buffer, buffer + length), plainFile(c.size)) << c.what;
            // The caller owns the returned buffer and must free it with the firmware tag.
            ExFreePoolWithTag(buffer, kx7bulk::kFirmwareBufferTag);
        } else {
            EXPECT_EQ(buffer, nullptr) << c.what;
        }
    }
}

TEST_F(FirmwareFileTest, TheUpperRegionAddsToTheLimitAndNoAddressUnitRefusesTheFile) {
    BASIC_DEVICE_CAPS caps = classicCaps();
    EXTENDED_DEVICE_CAPS extended{};
    extended.upperRegionPresent = 1;
    extended.upperPageSize = 256;
    extended.upperRegionPages = 2;
    caps.extendedCaps = &extended;
    // Two upper pages of 256 bytes add 512, so the limit becomes 4736.
    EXPECT_EQ(kx7bulk::FirmwareFileLimit(caps), 4224u + 512u);
    caps.flashAddressUnit = 2;
    // The address unit multiplies only the flash span: 2 * 4096 + 128 + 512 = 8832.
    EXPECT_EQ(kx7bulk::FirmwareFileLimit(caps), 2 * 4096u + 128u + 512u);

    // With an address unit of 0 the file is refused with STATUS_INVALID_DEVICE_STATE and result
    // 18, and no buffer is returned.
    caps.flashAddressUnit = 0;
    std::u16string path = store("fw.bin", plainFile(300));
    PUCHAR buffer = nullptr;
    ULONG length = 0, result = 0;
    EXPECT_EQ(kx7bulk::ReadBulkFile(&caps, wide(path), &buffer, &length, &result), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(result, 18u);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(FirmwareFileTest, NoMemoryForTheFileOrTheUnscramblingIsReported) {
    const BASIC_DEVICE_CAPS caps = classicCaps();
    std::u16string path = store("fw.bin", plainFile(300));
    // The first allocation with the firmware tag fails, which is the buffer for the file's
    // contents.
    machine.kernel().pool().failNth(kx7bulk::kFirmwareBufferTag, 1);
    PUCHAR buffer = nullptr;
    ULONG length = 0, result = 0;
    EXPECT_EQ(kx7bulk::ReadBulkFile(&caps, wide(path), &buffer, &length, &result), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result, 4u);

    Bytes scrambled = plainFile(300);
    firmware::scramble(scrambled, firmware::kFirmwareKey);
    const Bytes before = scrambled;
    // Here the failing allocation is the one used for unscrambling; the input is compared
    // afterwards to show that nothing was unscrambled in place before the failure.
    machine.kernel().pool().failNth(kx7bulk::kFirmwareBufferTag, 1);
    firmware::FIRMWARE_FILE_HEADER header{};
    BOOLEAN recognised = FALSE;
    EXPECT_EQ(kx7bulk::ParseBulkFile(&caps, scrambled.data(), ULONG(scrambled.size()), &header, &recognised, &result),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(scrambled, before);
}

TEST_F(FirmwareFileTest, TheHeaderIsCheckedAndAScrambledFileIsUnscrambledInPlace) {
    const BASIC_DEVICE_CAPS caps = classicCaps();
    auto parse = [&](Bytes& file, BOOLEAN* recognised, ULONG* result) {
        firmware::FIRMWARE_FILE_HEADER header{};
        return kx7bulk::ParseBulkFile(&caps, file.data(), ULONG(file.size()), &header, recognised, result);
    };
    struct Case {
        const char* what;
        Bytes file;
        NTSTATUS status;
        BOOLEAN recognised;
        ULONG result;  // 99: left as it was
    };
    Bytes badMagic = plainFile(200);
    badMagic[2] = 'X';
    Bytes word8 = plainFile(200);
    // The word at offset 8 is changed after the balance was written, and the file is refused with
    // the same status and result as a bad magic.
    word8[8] = 1;
    Bytes short127 = plainFile(200);
    // One byte short of the header, which gives its own status, STATUS_INVALID_PARAMETER_3, rather
    // than STATUS_INVALID_PARAMETER.
    short127.resize(127);
    const Case cases[] = {
        {"127 bytes", short127, STATUS_INVALID_PARAMETER_3, FALSE, 7},
        {"bad magic", badMagic, STATUS_INVALID_PARAMETER, FALSE, 7},
        {"word at 8 is 1", word8, STATUS_INVALID_PARAMETER, FALSE, 7},
        {"header only", plainFile(128), STATUS_SUCCESS, TRUE, 99},
        {"plain", plainFile(1000), STATUS_SUCCESS, TRUE, 99},
    };
    // Each case is taken by value, because ParseBulkFile may rewrite the file it is given.
    for (Case c : cases) {
        // Two is neither TRUE nor FALSE, so each comparison shows that the parse wrote the flag on
        // every path, failures included.
        BOOLEAN recognised = 2;
        ULONG result = 99;
        EXPECT_EQ(parse(c.file, &recognised, &result), c.status) << c.what;
        EXPECT_EQ(recognised, c.recognised) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }

    // A scrambled file of a length that is not whole words: unscrambled in
    // place, and the checksum holds afterwards.
    const Bytes plain = plainFile(1003);
    // 1003 bytes ends in a 3-byte partial word, which covers the unscrambling and the checksum of
    // an incomplete last word.
    Bytes file = plain;
    firmware::scramble(file, firmware::kFirmwareKey);
    BOOLEAN recognised = FALSE;
    ULONG result = 99;
    firmware::FIRMWARE_FILE_HEADER header{};
    ASSERT_EQ(kx7bulk::ParseBulkFile(&caps, file.data(), ULONG(file.size()), &header, &recognised, &result),
              STATUS_SUCCESS);
    EXPECT_TRUE(recognised);
    EXPECT_EQ(std::memcmp(header.magic, "FWFG", 4), 0);
    EXPECT_EQ(file, plain);
    EXPECT_EQ(kx7bulk::CheckFileCRC(file.data(), ULONG(file.size())), STATUS_SUCCESS);
}

TEST_F(FirmwareFileTest, TheChecksumReadsZeroPaddedWords) {
    const Bytes fiveBad = {1, 2, 3, 4, 5};
    // The last byte is padded to the word 0x00000005; 0xFFFFFFFB + 0x00000005 wraps to 0 in 32
    // bits, so the sum passes. In fiveBad, 0x04030201 + 5 is not 0.
    const Bytes fiveGood = {0xFB, 0xFF, 0xFF, 0xFF, 0x05};  // 0xFFFFFFFB + 5 = 0
    EXPECT_EQ(kx7bulk::CheckFileCRC(fiveBad.data(), 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kx7bulk::CheckFileCRC(fiveGood.data(), 5), STATUS_SUCCESS);
    EXPECT_EQ(kx7bulk::CheckCRC(fiveGood.data(), 5), STATUS_SUCCESS);
    // A length of 0 is refused with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(kx7bulk::CheckFileCRC(fiveGood.data(), 0), STATUS_INVALID_DEVICE_STATE);
    machine.kernel().pool().failNth(kx7bulk::kFirmwareBufferTag, 1);
    EXPECT_EQ(kx7bulk::CheckFileCRC(fiveGood.data(), 5), STATUS_INSUFFICIENT_RESOURCES);
    machine.kernel().pool().failNth(kx7bulk::kFirmwareBufferTag, 1);
    // CheckCRC reports the same failed allocation with a different status from CheckFileCRC.
    EXPECT_EQ(kx7bulk::CheckCRC(fiveGood.data(), 5), STATUS_INSUFF_SERVER_RESOURCES);
}

// With the two-processor caps, variant 3 in family 8 selects processor 0 and variant 4 selects
// processor 1. Any other variant, family or product code fails with one code. The single-processor
// caps succeed with processor 0 even though the file is missing.
TEST_F(FirmwareFileTest, TheTwoProcessorProductPicksItsProcessorFromTheHeader) {
    const BASIC_DEVICE_CAPS second = secondFamilyCaps();
    BASIC_DEVICE_CAPS otherProduct = second;
    otherProduct.productCode = 24;
    BASIC_DEVICE_CAPS single = classicCaps();
    struct Case {
        const char* what;
        const BASIC_DEVICE_CAPS* caps;
        Bytes file;  // empty: no file
        NTSTATUS status;
        ULONG processor;
        ULONG result;
    };
    const Case cases[] = {
        {"variant 3", &second, plainFile(300, 8, 3), STATUS_SUCCESS, 0, 99},
        {"variant 4", &second, plainFile(300, 8, 4), STATUS_SUCCESS, 1, 99},
        {"variant 5", &second, plainFile(300, 8, 5), STATUS_UNSUCCESSFUL, 0, 0x40000F},
        {"family 4", &second, plainFile(300, 4, 3), STATUS_UNSUCCESSFUL, 0, 0x40000F},
        {"another product", &otherProduct, plainFile(300, 8, 3), STATUS_UNSUCCESSFUL, 0, 0x40000F},
        {"127 bytes", &second, Bytes(127, 0), STATUS_UNSUCCESSFUL, 0, 0x400007},
        {"no file", &second, {}, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0x400004},
        {"one processor: the file is not even read", &single, {}, STATUS_SUCCESS, 0, 99},
    };
    for (const Case& c : cases) {
        std::u16string path = c.file.empty() ? u"\\??\\C:\\missing.fw" : store("mcu.fw", c.file);
        // Seven is a sentinel; in every case, including the failing ones, the processor comes back
        // as 0.
        ULONG processor = 7, result = 99;
        EXPECT_EQ(kx7bulk::GetMCUNumberFromFileHeader(c.caps, wide(path), &processor, &result), c.status) << c.what;
        EXPECT_EQ(processor, c.processor) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

}  // namespace
