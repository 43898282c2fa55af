// The module update's rules without a device: the header checks in their
// order, the image length the loader gets, the sector addresses and where a
// write resumes after a failed block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kx7bulk/module/module_update_rules.h"

namespace {

using namespace kx7bulk::module_update;
using firmware::FIRMWARE_FILE_HEADER;

// A header the checks accept for product 18 on clock 16 with tag Q90A and variant 2: family 8 and
// start 0x1100 match the target built below.
FIRMWARE_FILE_HEADER moduleHeader(const char* tag, ULONG variant) {
    FIRMWARE_FILE_HEADER header{};
    std::memcpy(header.processorTag, tag, 4);
    header.variant = variant;
    header.family = 8;
    header.startAddress = 0x1100;
    return header;
}

// Each case that breaks two rules shows which check comes first: product, then clock, then tag
// against clock, then variant against product, with family checked before start and start before
// length.
TEST(ModuleUpdateRules, HeaderChecksInTheirOrder) {
    struct Case {
        const char* what;
        ULONG productCode;
        ULONG clockSelector;
        FIRMWARE_FILE_HEADER header;
        ULONG payloadLength;
        ULONG expected;
    };
    // Room between the start 0x1100 and the end 0x1E000 is 0x1CF00 bytes; a payload of exactly
    // that passes, one word more is a length error.
    const ULONG room = 0x1E000 - 0x1100;
    // Copies a header and applies one change to the copy.
    auto with = [](FIRMWARE_FILE_HEADER header, auto change) {
        change(header);
        return header;
    };
    const FIRMWARE_FILE_HEADER good18 = moduleHeader("Q90A", 2);
    // Tag Q90A goes with clock 16 and Q90B with clock 32; variant 2 fits product 18, variant 7
    // fits products 29 and 30; clocks other than 16 and 32 are unknown links.
    const Case cases[] = {
        {"code 18, clock 16", 18, 16, good18, 100, 0},
        {"code 18, clock 32", 18, 32, moduleHeader("Q90B", 2), 100, 0},
        {"code 29", 29, 16, moduleHeader("Q90A", 7), 100, 0},
        {"code 30", 30, 32, moduleHeader("Q90B", 7), room, 0},
        {"not a module product", 19, 16, good18, 100, kNotForThisModule},
        {"product before clock", 6, 20, moduleHeader("Q90B", 9), 100, kNotForThisModule},
        {"Q90B on clock 16", 18, 16, moduleHeader("Q90B", 2), 100, kTagMismatch},
        {"Q90A on clock 32", 18, 32, good18, 100, kTagMismatch},
        {"clock neither 16 nor 32", 18, 20, good18, 100, kLinkUnknown},
        {"clock before tag", 18, 0, moduleHeader("LPC1", 2), 100, kLinkUnknown},
        {"variant of 29 on 18", 18, 16, moduleHeader("Q90A", 7), 100, kNotForThisModule},
        {"variant of 18 on 30", 30, 16, good18, 100, kNotForThisModule},
        {"tag before variant", 18, 16, moduleHeader("Q90B", 7), 100, kTagMismatch},
        {"family 4", 18, 16, with(good18, [](auto& h) { h.family = 4; }), 100, kNotForThisModule},
        {"start 0x1000", 18, 16, with(good18, [](auto& h) { h.startAddress = 0x1000; }), 100, kWrongStart},
        {"family before start", 18, 16, with(good18, [](auto& h) { h.family = 2; h.startAddress = 0; }), 100,
         kNotForThisModule},
        {"payload one word too long", 18, 16, good18, room + 4, kBadLength},
        {"start before length", 18, 16, with(good18, [](auto& h) { h.startAddress = 0; }), room + 4, kWrongStart},
    };
    for (const Case& c : cases) {
        const MODULE_FILE_TARGET target{c.productCode, c.clockSelector, 0x1100, 0x1E000};
        EXPECT_EQ(CheckModuleFileHeader(target, c.header, c.payloadLength), c.expected) << c.what;
    }
}

// The trailing fill bytes go, the rest is rounded up to whole words (the
// loader's writes take whole words only).
TEST(ModuleUpdateRules, ImageLengthStripsTrailingFillAndRoundsToWords) {
    struct Case {
        const char* what;
        std::vector<UCHAR> payload;
        ULONG expected;
    };
    // data bytes of 0x5A followed by fill bytes of 0xFF.
    auto ending = [](ULONG data, ULONG fill) {
        std::vector<UCHAR> bytes(data, 0x5A);
        bytes.insert(bytes.end(), fill, 0xFF);
        return bytes;
    };
    // For 401 data bytes and 7 fill bytes, 408 is stripped to 401 and rounded up to 404; pure fill
    // is stripped to one byte, hence 4; an empty payload stays 0.
    const Case cases[] = {
        {"last 100 bytes fill", ending(400, 100), 400},
        {"no fill, whole words", ending(400, 0), 400},
        {"stripped to 401", ending(401, 7), 404},
        {"stripped to 403", ending(403, 1), 404},
        {"odd payload, no fill: padded", ending(401, 0), 404},
        {"all fill keeps one byte", ending(0, 64), 4},
        {"one byte", ending(1, 0), 4},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModuleImageLength(c.payload.data(), ULONG(c.payload.size()), 0xFF), c.expected) << c.what;
    }
    // Another fill byte strips that byte instead.
    const std::vector<UCHAR> zeros = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0};
    // The 7 trailing zeros go, leaving 5 bytes, rounded up to 8.
    EXPECT_EQ(ModuleImageLength(zeros.data(), ULONG(zeros.size()), 0x00), 8u);
}

TEST(ModuleUpdateRules, SectorAddressesAreTheSectorsFromTheOneHoldingTheStart) {
    static_assert(ModuleSectorAddressAlignsDown(0x1100, 0x1000));
    // The formula is no align-down for other values: the compile-time check
    // on the products' records is what keeps it right.
    static_assert(!ModuleSectorAddressAlignsDown(0x2100, 0x1000));
    static_assert(!ModuleSectorAddressAlignsDown(0x1100, 0x3000));
    // The sector holding 0x1100 starts at 0x1000; index n adds n sectors of 0x1000, so 14 gives
    // 0xF000.
    EXPECT_EQ(ModuleSectorAddress(0x1100, 0x1000, 0), 0x1000u);
    EXPECT_EQ(ModuleSectorAddress(0x1100, 0x1000, 1), 0x2000u);
    EXPECT_EQ(ModuleSectorAddress(0x1100, 0x1000, 14), 0xF000u);
}

TEST(ModuleUpdateRules, ResumeErasesFromTheFailedSectorAndRewritesItFromItsStart) {
    // Sectors of 0x1000 from 0x1000 with the image starting at 0x1100; sector 14 at 0xF000 is the
    // last, so 15 in all.
    const MODULE_SECTOR_LAYOUT layout{0x1000, 0x1100, 0x1000, 256};
    struct Case {
        ULONG index;
        ULONG sectorAddress;
        MODULE_RESUME expected;
    };
    // Resuming at sector i erases 15 - i sectors from its address and writes from that address,
    // except sector 0, where the image starts 0x100 in, so writing starts at 0x1100 with offset 0;
    // sector 1's offset is 0x2000 - 0x1100 = 3840.
    const Case cases[] = {
        {0, 0x1000, {0x1000, 15, 0x1100, 0}},
        {1, 0x2000, {0x2000, 14, 0x2000, 3840}},
        {2, 0x3000, {0x3000, 13, 0x3000, 3840 + 4096}},
        {14, 0xF000, {0xF000, 1, 0xF000, 3840 + 13 * 4096}},
    };
    for (const Case& c : cases) {
        MODULE_RESUME resume{};
        ASSERT_TRUE(ModuleResumePoint(layout, c.index, c.sectorAddress, &resume)) << c.index;
        EXPECT_EQ(resume.eraseStart, c.expected.eraseStart) << c.index;
        EXPECT_EQ(resume.eraseCount, c.expected.eraseCount) << c.index;
        EXPECT_EQ(resume.writeAddress, c.expected.writeAddress) << c.index;
        EXPECT_EQ(resume.imageOffset, c.expected.imageOffset) << c.index;
        // The offset is where the sector's address lies in the image.
        EXPECT_EQ(resume.imageOffset, resume.writeAddress - 0x1100) << c.index;
    }
    // Sector 15 at 0x10000 lies past the last one: refused, and the result keeps its prior values.
    MODULE_RESUME untouched{1, 2, 3, 4};
    EXPECT_FALSE(ModuleResumePoint(layout, 15, 0x10000, &untouched));
    EXPECT_EQ(untouched.eraseStart, 1u);
}

TEST(ModuleUpdateRules, TheLastThreeOfAtLeastFiveTriesAreLowered) {
    // With n tries, try k is lowered when n is at least 5 and k is among the last three: for 5
    // tries that is 2, 3 and 4, for 7 tries 4, 5 and 6, for 4 tries none.
    const bool five[] = {false, false, true, true, true};
    for (ULONG k = 0; k < 5; ++k) EXPECT_EQ(IsLoweredTry(5, k), five[k]) << k;
    for (ULONG k = 0; k < 4; ++k) EXPECT_FALSE(IsLoweredTry(4, k)) << k;
    EXPECT_FALSE(IsLoweredTry(7, 3));
    EXPECT_TRUE(IsLoweredTry(7, 4));
}

}  // namespace
