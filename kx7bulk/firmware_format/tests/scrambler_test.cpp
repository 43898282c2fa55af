// The firmware format's arithmetic: the whole-file checksum, the quarter-sine
// table and the wave in every quadrant (and where 32-bit arithmetic wraps),
// and the scrambler: known keystream values and unscrambled words for this
// system's key, and whatever the payload and its length, unscrambling gives
// "FWFG" and a zero word sum, and it undoes the tool's scrambling exactly.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/firmware_format/scrambler.h"

namespace {

using firmware::WaveForm;
using firmware::WavePhase;

std::vector<UCHAR> plainFile(std::size_t length, std::mt19937& random) {
    std::vector<UCHAR> file(length);
    for (auto& b : file) b = UCHAR(random());
    std::copy(std::begin(firmware::kPlainMagic), std::end(firmware::kPlainMagic), file.begin());
    std::fill(file.begin() + 8, file.begin() + 12, 0);
    firmware::writeBalance(file);
    return file;
}

TEST(FirmwareChecksum, WordsAreLittleEndianAndAShortTailIsZeroPadded) {
    const std::vector<UCHAR> five = {1, 2, 3, 4, 5};
    EXPECT_EQ(firmware::wordSum(five), 0x04030201u + 5u);
    EXPECT_EQ(firmware::wordSum(std::vector<UCHAR>{}), 0u);
    const std::vector<UCHAR> wrap = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0};
    EXPECT_EQ(firmware::wordSum(wrap), 1u);
}

TEST(FirmwareWave, QuarterTableValues) {
    const auto& t = firmware::quarterSineTable();
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 201);
    EXPECT_EQ(t[15], 3014);
    EXPECT_EQ(t[511], 65535);
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << i;
}

// With amplitude 65536 and period 2048 the wave returns g itself, and x is
// the angle index.
TEST(FirmwareWave, AllFourQuadrantsAndWrappingArguments) {
    const auto& t = firmware::quarterSineTable();
    auto g = [](WavePhase phase, std::uint32_t x) { return firmware::wave(WaveForm::Signed, phase, 65536, x, 2048); };
    EXPECT_EQ(g(WavePhase::Sine, 1), 201);
    EXPECT_EQ(g(WavePhase::Sine, 600), t[1023 - 600]);
    EXPECT_EQ(g(WavePhase::Sine, 1100), -t[1100 - 1024]);
    EXPECT_EQ(g(WavePhase::Sine, 1600), -t[2047 - 1600]);
    EXPECT_EQ(g(WavePhase::Cosine, 0), t[511]);
    EXPECT_EQ(firmware::wave(WaveForm::Unsigned, WavePhase::Sine, 65536, 1100, 2048), 0x10000 - t[76]);
    // x x 2048 wraps past 2^32: 3000000 x 2048 mod 2^32 = 1849032704, / 2048 =
    // 902848, mod 2048 = 1728, the fourth quadrant.
    EXPECT_EQ(g(WavePhase::Sine, 3000000), -t[2047 - 1728]);
    // ... and turns negative as a signed 32-bit value: 1100000 x 2048 wraps to
    // -2042167296, / 2048 = -997152, whose low 11 bits are 224.
    EXPECT_EQ(g(WavePhase::Sine, 1100000), t[224]);
    EXPECT_EQ(g(WavePhase::Sine, 0x80000000u), 0);
    // Amplitudes scale toward zero.
    EXPECT_EQ(firmware::wave(WaveForm::Signed, WavePhase::Sine, 100, 1600, 2048), -(100 * t[447]) / 65536);
}

TEST(FirmwareScrambler, UnscramblingGivesAPlainBalancedFileForAnyPayload) {
    std::mt19937 random(7);
    for (std::size_t length : {128u, 129u, 131u, 132u, 133u, 1000u, 4099u, 65536u + 3u}) {
        std::vector<UCHAR> scrambled(length);
        for (auto& b : scrambled) b = UCHAR(random());
        std::copy(std::begin(firmware::kScrambledMagic), std::end(firmware::kScrambledMagic), scrambled.begin());
        std::vector<UCHAR> work = scrambled;
        std::vector<UCHAR> out(length);
        ASSERT_TRUE(firmware::unscramble(work, out, firmware::kFirmwareKey)) << length;
        EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "FWFG") << length;
        EXPECT_EQ(firmware::wordSum(out), 0u) << length;  // over the zero-padded length
    }
}

TEST(FirmwareScrambler, TheToolsScramblingIsUndoneExactly) {
    std::mt19937 random(11);
    for (std::size_t length : {128u, 130u, 256u, 1001u, 32768u}) {
        std::vector<UCHAR> plain = plainFile(length, random);
        std::vector<UCHAR> file = plain;
        firmware::scramble(file, firmware::kFirmwareKey);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "FZFG");
        EXPECT_EQ(firmware::wordSum(file), 0u);
        if (length > 140) {
            EXPECT_NE(file, plain);
        }
        std::vector<UCHAR> out(length);
        ASSERT_TRUE(firmware::unscramble(file, out, firmware::kFirmwareKey));
        EXPECT_EQ(out, plain) << length;
    }
}

// Known answers for this system's key, worked out from the algorithm with
// pencil and paper rather than with the scrambler, so a fault the scrambler
// and the unscrambler share (which a round trip cannot see) shows here.
//
// The reset draws once: s = 0x2545F491 x 0x41C64E6D = 0x28734FBD (bias bit
// set: k = 3, then 5). First value: s = 0x04928979 (bias bit clear), drawn
// with k = 5: c = 97 x T[trunc(5 x 2048 / 709) = 14] / 65536 = 4,
// d = 181 x T[1023 - (trunc(6 x 2048 / 2003) + 512)] / 65536 = 181 x T[505]
// / 65536 = 180; (180 + 4 + 0x79) mod 256 = 49.
TEST(FirmwareScrambler, TheKeystreamStartsWithItsKnownValues) {
    firmware::Keystream keystream(firmware::kFirmwareKey);
    keystream.reset();
    std::vector<int> drawn;
    for (int i = 0; i < 8; ++i) drawn.push_back(keystream.next());
    EXPECT_EQ(drawn, (std::vector<int>{49, 65, 97, 81, 207, 159, 128, 46}));
    // A reset starts it again.
    keystream.reset();
    EXPECT_EQ(keystream.next(), 49);
}

// The rotation angle is 200 x (0x10000 + table value) / 65536 mod 32 for the
// seed r: r = 0 is the cosine's peak (T[511], 399, rotate by 15), r = 383
// its zero crossing (index 512 + 512 = 1024, 200, rotate by 8), r = 384 one
// step past it (0x10000 - T[1], 199, rotate by 7).
TEST(FirmwareScrambler, UnscramblingRotatesEachWordThenSubtractsTheKeystream) {
    struct Case {
        const char* what;
        std::array<UCHAR, 4> skipBytes;
        std::array<UCHAR, 4> seedBytes;
        std::vector<UCHAR> payload;
        std::vector<UCHAR> plain;
    };
    const Case cases[] = {
        // 0x00000001 rotated by 8 is 00 01 00 00, by 7 (the next word) 80 00
        // 00 00; less the keystream 49 65 97 81 207 159 128 46.
        {"seed 383, no skip", {0, 0, 0, 0}, {255, 128, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0},
         {207, 192, 159, 175, 177, 97, 128, 210}},
        // 0x12345678 rotated by 15 is 0x2B3C091A (1A 09 3C 2B); a skip of
        // 258 mod 256 = 2 starts at the keystream's third value: 97 81 207 159.
        {"seed 0, skip 258", {200, 58, 0, 0}, {0, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}, {185, 184, 109, 140}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> file(firmware::kHeaderBytes, 0);
        std::copy(std::begin(firmware::kScrambledMagic), std::end(firmware::kScrambledMagic), file.begin());
        std::copy(c.skipBytes.begin(), c.skipBytes.end(), file.begin() + 108);
        std::copy(c.seedBytes.begin(), c.seedBytes.end(), file.begin() + 112);
        file.insert(file.end(), c.payload.begin(), c.payload.end());
        std::vector<UCHAR> out(file.size());
        ASSERT_TRUE(firmware::unscramble(file, out, firmware::kFirmwareKey));
        EXPECT_EQ(std::vector<UCHAR>(out.begin() + firmware::kHeaderBytes, out.end()), c.plain);
        EXPECT_EQ(out[1], 'W');
        EXPECT_EQ(firmware::wordSum(out), 0u);
    }
}

TEST(FirmwareScrambler, RefusesAShortOutputOrAFileWithoutHeader) {
    std::vector<UCHAR> work(200, 0xAB);
    std::vector<UCHAR> small(199, 0);
    EXPECT_FALSE(firmware::unscramble(work, small, firmware::kFirmwareKey));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](UCHAR b) { return b == 0; }));
    std::vector<UCHAR> tiny(100, 0xAB), out(100);
    EXPECT_FALSE(firmware::unscramble(tiny, out, firmware::kFirmwareKey));
}

}  // namespace
