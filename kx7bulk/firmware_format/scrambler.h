// The scrambled firmware format: a rotation of every whole payload word by
// an angle that follows a cosine wave, then a keystream subtracted from every
// payload byte. The keystream comes from a multiplicative generator whose
// output is bent by two waves. The header's bytes 108 to 111 say how many
// keystream values to skip and bytes 112 to 115 seed the rotation; the rest
// is the scrambling key below, the same in the driver and in the tool that
// makes the files.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/core/types.h"

namespace firmware {

struct ScramblingKey {
    std::uint32_t stateSeed;
    std::uint32_t stateMultiplier;
    std::uint32_t biasMask;
    std::uint32_t biasStep;
    std::int32_t rotationAmplitude;  // below 256
    std::int32_t rotationPeriod;     // 1 to 4095
    std::int32_t firstAmplitude;
    std::int32_t firstPeriod;
    std::int32_t secondAmplitude;
    std::int32_t secondPeriod;
};

// The key of this system's firmware files.
inline constexpr ScramblingKey kFirmwareKey{
    0x2545F491u, 0x41C64E6Du, 0x00010000u, 3u, 200, 1531, 97, 709, 181, 2003,
};

enum class WaveForm { Signed, Unsigned };
enum class WavePhase { Sine, Cosine };

// 65536 x sin(2 pi i / 2048), rounded down, for i = 0 to 511.
const std::array<std::int32_t, 512>& quarterSineTable();

// a x g / 65536 (toward zero) for the point x of a wave of period p; g is
// the table's value around 0x10000, less 0x10000 for the signed form. The
// index arithmetic wraps in 32 bits, so any x gives a defined answer.
std::int32_t wave(WaveForm form, WavePhase phase, std::int32_t amplitude, std::uint32_t x, std::int32_t period);

class Keystream {
public:
    explicit Keystream(const ScramblingKey& key) : key_(key) {}
    // Back to the seed; the first value is drawn and dropped.
    void reset();
    UCHAR next();

private:
    ScramblingKey key_;
    std::uint32_t state_ = 0;
    std::uint32_t accumulator_ = 0;
};

// Unscrambles `work` (a copy of the whole file, header included, which the
// rotation pass changes) into `out`: the header copied, the payload
// unscrambled, the magic's second byte set to 'W' and the balance word made
// to let the whole file, zero-padded to whole words, sum to zero. False (and
// nothing written) when `out` is shorter than `work` or the file holds no
// header.
bool unscramble(std::span<UCHAR> work, std::span<UCHAR> out, const ScramblingKey& key);

// The inverse, for the tool that makes files: `file` is a plain file whose
// header already holds its skip and rotation-seed bytes; it becomes the
// scrambled file ("FZFG", balanced).
void scramble(std::span<UCHAR> file, const ScramblingKey& key);

}  // namespace firmware
