// The text forms of bytes and numbers a person types and reads: what is
// accepted, what is refused, and the dump's lines.
#include <gtest/gtest.h>

#include "tools/lab/hex_text.h"

namespace {

// Pins down the lab's text parsers and its dump. parseNumber takes decimal or 0x-prefixed hex that
// fits in 32 bits and nothing more. parseHex takes two-digit byte pairs, with spaces allowed only
// between pairs. hexDump prints 16 bytes a line with the offset and ASCII, folding repeated lines
// into "*".
TEST(LabHexText, NumbersAreDecimalOrHexadecimalAndFitIn32Bits) {
    struct Case {
        const char* text;
        std::optional<ULONG> value;
    };
    // 4294967296 is 2^32, one past the largest value. " 12" shows that leading spaces are not
    // trimmed.
    const Case cases[] = {
        {"2236420", 0x222004}, {"0x222004", 0x222004}, {"0XFFFFFFFF", 0xFFFFFFFF}, {"0", 0},
        {"0x100000000", std::nullopt}, {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt}, {"12x", std::nullopt}, {" 12", std::nullopt}, {"0x1g", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lab::parseNumber(c.text), c.value);
    }
}

TEST(LabHexText, BytesAreTwoDigitsEachWithSpacesBetweenBytesOnly) {
    EXPECT_EQ(lab::parseHex("01 00 0a FF"), (std::vector<UCHAR>{1, 0, 0x0A, 0xFF}));
    EXPECT_EQ(lab::parseHex("01000aff"), (std::vector<UCHAR>{1, 0, 0x0A, 0xFF}));
    EXPECT_EQ(lab::parseHex(""), std::vector<UCHAR>{});
    for (const char* bad : {"123", "0 1", "0x01", "zz", "01,02"}) EXPECT_FALSE(lab::parseHex(bad)) << bad;
}

TEST(LabHexText, TheDumpFoldsRepeatedLinesButShowsTheLast) {
    std::vector<UCHAR> bytes(64, 0);
    bytes[0] = 'A';
    bytes[63] = 0x7F;
    // The row at 0x20 repeats the row at 0x10 and becomes "*". The row at 0x30 differs in its last
    // byte and is printed.
    EXPECT_EQ(lab::hexDump(bytes, "  "),
              "  0000  41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  A...............\n"
              "  0010  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
              "  *\n"
              "  0030  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f  ................\n");
    // A short last row is padded so its ASCII column lines up with full rows.
    EXPECT_EQ(lab::hexDump(std::vector<UCHAR>{0x31, 0x32}, ""), "0000  31 32                                            12\n");
    EXPECT_EQ(lab::hexDump({}, "  "), "");
}

}  // namespace
