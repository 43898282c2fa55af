// The emulated-EEPROM look-ups and the version rules, on pages and blocks
// made here: which record wins, where the walk ends, what a short or
// foreign page gives.
#include <gtest/gtest.h>

#include <vector>

#include "PelDFUDevice_VST/memory/eeprom_records.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "devices/dfuse_products.h"

namespace {

using namespace peldfu;

// Every page here is 64 bytes, which is eight whole 8-byte records for the version 2 layout.
constexpr ULONG kPage = 64;

// Padding with 0xFF makes the bytes after the given records read as erased, so a version 2 walk
// meets FF FF right after them and a format 1 walk meets key 0xFF.
std::vector<UCHAR> page(std::vector<UCHAR> start) {
    start.resize(kPage, 0xFF);
    return start;
}

// The first two records give the worked case: record 0 has base ID 0 and covers IDs 0 to 5 with
// 0x11 to 0x66. Record 1 has base ID 3 and covers IDs 3 to 8 with 0x77 to 0xCC, so for IDs 3 to 5
// it overrides record 0 and ID 5 reads 0x99, not 0x55. The FF FF record stops the walk, so the EE
// record's base ID 1 never replaces 0x22.
TEST(DfuEepromVersion2, TheLastRecordCoveringAnIdWinsAndTheEndMarkStopsTheWalk) {
    const auto bytes = page({0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,  //
                             0x00, 0x03, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,  //
                             0xFF, 0xFF, 0, 0, 0, 0, 0, 0,                    //
                             0x00, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    // The status the look-up returns and the byte it leaves in value; on failure that byte is the
    // default passed in, 0xFF.
    struct Case {
        USHORT id;
        NTSTATUS status;
        UCHAR value;
    };
    // f = 1, c = 8: IDs 1 to 8 give the serial 0xCCBBAA9988773322; ID 0 is
    // the ID byte 0x11; the record after the end mark is never read.
    const Case cases[] = {{0, STATUS_SUCCESS, 0x11}, {1, STATUS_SUCCESS, 0x22}, {2, STATUS_SUCCESS, 0x33},
                          {3, STATUS_SUCCESS, 0x77}, {5, STATUS_SUCCESS, 0x99}, {8, STATUS_SUCCESS, 0xCC},
                          {9, STATUS_UNSUCCESSFUL, 0xFF}};
    // ID 9 lies past the last covered ID, 8, and the walk has already stopped at the end mark, so
    // it fails and leaves the 0xFF default.
    for (const Case& c : cases) {
        UCHAR value = 0;
        // The look-up fills record with the 8-byte record that supplied the byte.
        UCHAR record[8] = {};
        EXPECT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(bytes.data(), kPage, kPage, 0xFF, c.id, &value, record),
                  c.status)
            << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    // ID 4 falls in both records 0 and 1, so the copy must be record 1, the later one.
    UCHAR value = 0;
    UCHAR record[8] = {};
    ASSERT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(bytes.data(), kPage, kPage, 0xFF, 4, &value, record),
              STATUS_SUCCESS);
    // The record copy carries its base ID little-endian.
    const UCHAR want[8] = {0x03, 0x00, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    // In the page the base ID is 00 03. In the copy it becomes 03 00, while the six value bytes
    // are copied unchanged.
    EXPECT_EQ(std::vector<UCHAR>(record, record + 8), std::vector<UCHAR>(want, want + 8));
}

// An all-0xFF page starts with the end mark, so nothing is found and value gets the default.
TEST(DfuEepromVersion2, AnEmptyPageAWrongLengthAndAPartialLastRecord) {
    auto empty = page({});
    UCHAR value = 0;
    UCHAR record[8] = {};
    EXPECT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(empty.data(), kPage, kPage, 0xFF, 1, &value, record),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 0xFF);
    // With 56 as the first length and 64 as the second, the call is refused with invalid parameter
    // instead of walking the page.
    EXPECT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(empty.data(), kPage - 8, kPage, 0xFF, 1, &value, record),
              STATUS_INVALID_PARAMETER);
    // A page whose length is not a whole number of records: the bytes after
    // the last whole record are not a record.
    std::vector<UCHAR> odd = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x06, 0x42};
    // The 11 bytes hold one whole record (base 0, IDs 0 to 5) and three loose bytes 00 06 42. ID 6
    // would read 0x42 only if the loose bytes counted, so failure shows they are ignored.
    EXPECT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(odd.data(), ULONG(odd.size()), ULONG(odd.size()), 0xFF, 6,
                                                          &value, record),
              STATUS_UNSUCCESSFUL);
}

// Format 1 pages are key/value byte pairs: 03 10, 04 20, 03 30. Key 3 appears twice and the later
// pair, 0x30, wins. Key 5 is absent, yet the call succeeds with the default. An erased page fails,
// and a length of 2 against 64 is refused.
TEST(DfuEepromFormat1, TheLastPairOfAKeyWinsAndAnUnknownKeyStillSucceeds) {
    const auto bytes = page({0x03, 0x10, 0x04, 0x20, 0x03, 0x30});
    UCHAR value = 0;
    EXPECT_EQ(ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(bytes.data(), kPage, kPage, 0xFF, 3, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x30);
    EXPECT_EQ(ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(bytes.data(), kPage, kPage, 0xFF, 5, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0xFF);
    const auto empty = page({});
    EXPECT_EQ(ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(empty.data(), kPage, kPage, 0xFF, 3, &value),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(bytes.data(), 2, kPage, 0xFF, 3, &value),
              STATUS_INVALID_PARAMETER);
}

// The page is built by the emulated product code with IDs starting at 3. Reading IDs 3 to 10 and
// placing byte j at bits 8j rebuilds the serial little-endian. ID 3 gives 0x88 in the low byte and
// ID 10 gives 0x11 in the top byte.
TEST(DfuEepromPages, TheEmulatedFirmwaresPagesReadBackAsTheirSerials) {
    const auto v2 = devices::SerialPageVersion2(2048, 3, 0x1122334455667788ull, 0x42);
    ULONG64 serial = 0;
    for (UCHAR j = 0; j < 8; ++j) {
        UCHAR value = 0;
        UCHAR record[8];
        ASSERT_EQ(ST32DFUReadOneByteFromRawEEPROMDataVersion2(v2.data(), 2048, 2048, 0xFF, USHORT(3 + j), &value,
                                                              record),
                  STATUS_SUCCESS);
        // Shifting by 8 * j places the j-th ID's byte as the j-th least significant byte.
        serial |= ULONG64(value) << (8 * j);
    }
    EXPECT_EQ(serial, 0x1122334455667788ull);
}

// One vendor/product pair, the rule VersionRuleFor must pick for it, and the two words
// TakeVersionWords must then read from the block.
struct VersionCase {
    USHORT vendor;
    USHORT product;
    VersionRule rule;
    USHORT first;
    USHORT second;
};

// Worked reads from the tail 78 56 BC 9A 00 00 EF CD. TwoWords reads its 8 bytes: first word
// 0x5678 from bytes 0 and 1, second 0x0000 from bytes 4 and 5, not 0x9ABC. OneWord reads the last
// 4 bytes, 00 00 EF CD, which gives 0x0000. HighByteFirst reads the last 2 bytes, EF CD, as
// 0xEFCD.
TEST(DfuVersionRules, EachIdentityTakesItsWordsFromTheEndOfTheBlock) {
    // The block ends ... 78 56 BC 9A 00 00 EF CD.
    std::vector<UCHAR> block(2048, 0);
    const UCHAR tail[8] = {0x78, 0x56, 0xBC, 0x9A, 0x00, 0x00, 0xEF, 0xCD};
    std::copy(tail, tail + 8, block.end() - 8);
    const VersionCase cases[] = {
        {0x3A9C, 0x0407, VersionRule::TwoWords, 0x5678, 0x0000},
        {0x3A9C, 0xB6A0, VersionRule::TwoWords, 0x5678, 0x0000},
        {0x5B21, 0xB12B, VersionRule::TwoWords, 0x5678, 0x0000},
        {0x5B21, 0xB12E, VersionRule::TwoWords, 0x5678, 0x0000},
        {0x3A9C, 0x0405, VersionRule::OneWord, 0x0000, 0},
        {0x3A9C, 0xB6FF, VersionRule::OneWord, 0x0000, 0},
        {0x5B21, 0xB126, VersionRule::OneWord, 0x0000, 0},
        {0x0483, 0xDF11, VersionRule::OneWord, 0x0000, 0},
        {0x3A9C, 0xD00E, VersionRule::HighByteFirst, 0xEFCD, 0},
        {0x3A9C, 0xB668, VersionRule::HighByteFirst, 0xEFCD, 0},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(VersionRuleFor(c.vendor, c.product), c.rule) << std::hex << c.vendor << "/" << c.product;
        // The 0xAAAA starting values show that both words are always written, and the unused
        // second word is set to 0.
        USHORT first = 0xAAAA, second = 0xAAAA;
        TakeVersionWords(c.rule, block.data(), ULONG(block.size()), &first, &second);
        EXPECT_EQ(first, c.first) << std::hex << c.product;
        EXPECT_EQ(second, c.second) << std::hex << c.product;
    }
    // These tail sizes match the bytes each rule reads in the cases above: 8, 4 and 2.
    EXPECT_EQ(VersionTailBytes(VersionRule::TwoWords), 8u);
    EXPECT_EQ(VersionTailBytes(VersionRule::OneWord), 4u);
    EXPECT_EQ(VersionTailBytes(VersionRule::HighByteFirst), 2u);
}

}  // namespace
