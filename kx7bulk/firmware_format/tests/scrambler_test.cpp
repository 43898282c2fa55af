// The firmware format's arithmetic: the whole-file checksum, the quarter-sine
// table and the wave in every quadrant (and where 32-bit arithmetic wraps),
// and the scrambler: whatever the payload and its length, unscrambling gives
// "FWFG" and a zero word sum, and it undoes the tool's scrambling exactly.
#include <gtest/gtest.h>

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

TEST(FirmwareScrambler, RefusesAShortOutputOrAFileWithoutHeader) {
    std::vector<UCHAR> work(200, 0xAB);
    std::vector<UCHAR> small(199, 0);
    EXPECT_FALSE(firmware::unscramble(work, small, firmware::kFirmwareKey));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](UCHAR b) { return b == 0; }));
    std::vector<UCHAR> tiny(100, 0xAB), out(100);
    EXPECT_FALSE(firmware::unscramble(tiny, out, firmware::kFirmwareKey));
}

}  // namespace
