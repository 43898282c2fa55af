/*
 * Converts a firmware file between its scrambled and plain forms. Only bytes past the header
 * change, apart from the magic's second byte and the balance word. Unscrambling rotates whole
 * payload words left and then subtracts keystream bytes. Scrambling adds the keystream first and
 * then rotates right, so each undoes the other using the same skip and seed taken from the header.
 */
#include "kx7bulk/firmware_format/scrambler.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "kx7bulk/firmware_format/firmware_header.h"

namespace firmware {
namespace {

std::uint32_t load32(const UCHAR* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store32(UCHAR* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = UCHAR(value >> (8 * i));
}

// A sum of the four bytes, from 0 to 1020, not a little-endian word: skip bytes 200, 58, 0, 0 give
// 258.
std::uint32_t byteSum(const UCHAR* p) { return std::uint32_t(p[0]) + p[1] + p[2] + p[3]; }

// The rotation of payload word j, seeded by the header.
int rotationOf(const ScramblingKey& key, std::uint32_t r) {
    // The unsigned wave runs from 0 to twice the amplitude; with the system key, seed 0 gives 399,
    // and 399 mod 32 rotates by 15.
    return wave(WaveForm::Unsigned, WavePhase::Cosine, key.rotationAmplitude, r, key.rotationPeriod) % 32;
}

// Trailing bytes past the last whole word get the keystream but no rotation; callers check the
// length first, since a shorter one would wrap the size_t.
std::size_t payloadWords(std::size_t length) { return (length - kHeaderBytes) / 4; }

}  // namespace

const std::array<std::int32_t, 512>& quarterSineTable() {
    static const std::array<std::int32_t, 512> table = [] {
        std::array<std::int32_t, 512> t{};
        for (int i = 0; i < 512; ++i) {
            t[i] = std::int32_t(std::floor(65536.0 * std::sin(2.0 * std::numbers::pi * i / 2048.0)));
        }
        return t;
    }();
    return table;
}

std::int32_t wave(WaveForm form, WavePhase phase, std::int32_t amplitude, std::uint32_t x, std::int32_t period) {
    if (period == 0) return 0;  // no key has one; a division by zero must not be
    // trunc(x x 2048 / p) as a 32-bit program computes it: the product wraps,
    // the division is signed.
    const auto scaled = std::int32_t(x * 2048u);
    const std::int32_t quotient = scaled / period;
    // The low 11 bits pick one of 2048 steps around a circle, and the cosine adds a quarter turn
    // of 512; a negative quotient such as -997152 keeps its two's-complement low bits, 224.
    const std::uint32_t e = (std::uint32_t(quotient) + (phase == WavePhase::Cosine ? 512u : 0u)) & 0x7FFu;
    const auto& t = quarterSineTable();
    std::int32_t v;
    if (e < 512) {
        v = 0x10000 + t[e];
    } else if (e < 1024) {
        v = 0x10000 + t[1023 - e];
    } else if (e < 1536) {
        v = 0x10000 - t[e - 1024];
    } else {
        v = 0x10000 - t[2047 - e];
    }
    const std::int64_t g = form == WaveForm::Signed ? v - 0x10000 : v;
    // The 64-bit product keeps amplitude times v from overflowing before the division, which
    // truncates toward zero.
    return std::int32_t(std::int64_t(amplitude) * g / 65536);
}

void Keystream::reset() {
    state_ = key_.stateSeed;
    accumulator_ = 0;
    (void)next();
}

UCHAR Keystream::next() {
    state_ *= key_.stateMultiplier;
    if ((state_ & key_.biasMask) != 0) accumulator_ += key_.biasStep;
    // Each draw moves the accumulator on by 2, plus biasStep when the multiplied state has a
    // bias-mask bit set.
    const std::uint32_t k = accumulator_;
    accumulator_ = k + 2;
    const std::int32_t c = wave(WaveForm::Signed, WavePhase::Sine, key_.firstAmplitude, k, key_.firstPeriod);
    const std::int32_t d = wave(WaveForm::Signed, WavePhase::Cosine, key_.secondAmplitude, k + 1, key_.secondPeriod);
    return UCHAR(std::uint32_t(d) + std::uint32_t(c) + state_);
}

bool unscramble(std::span<UCHAR> work, std::span<UCHAR> out, const ScramblingKey& key) {
    const std::size_t length = work.size();
    if (length < kHeaderBytes || out.size() < length) return false;
    // The rotation runs in place in work, which is why work must be writable and comes back
    // changed.
    std::uint32_t r = byteSum(work.data() + 112);
    for (std::size_t j = 0; j < payloadWords(length); ++j) {
        UCHAR* word = work.data() + kHeaderBytes + 4 * j;
        store32(word, std::rotl(load32(word), rotationOf(key, r)));
        ++r;
    }
    Keystream keystream(key);
    keystream.reset();
    for (std::uint32_t skip = byteSum(work.data() + 108) % 256; skip > 0; --skip) (void)keystream.next();
    std::copy(work.begin(), work.begin() + kHeaderBytes, out.begin());
    for (std::size_t i = kHeaderBytes; i < length; ++i) out[i] = UCHAR(work[i] - keystream.next());
    out[1] = 'W';
    // The magic and payload both changed, so the balance is rewritten last, over exactly length
    // bytes.
    writeBalance(out.first(length));
    return true;
}

void scramble(std::span<UCHAR> file, const ScramblingKey& key) {
    const std::size_t length = file.size();
    if (length < kHeaderBytes) return;
    Keystream keystream(key);
    keystream.reset();
    for (std::uint32_t skip = byteSum(file.data() + 108) % 256; skip > 0; --skip) (void)keystream.next();
    for (std::size_t i = kHeaderBytes; i < length; ++i) file[i] = UCHAR(file[i] + keystream.next());
    std::uint32_t r = byteSum(file.data() + 112);
    for (std::size_t j = 0; j < payloadWords(length); ++j) {
        UCHAR* word = file.data() + kHeaderBytes + 4 * j;
        store32(word, std::rotr(load32(word), rotationOf(key, r)));
        ++r;
    }
    file[1] = 'Z';
    writeBalance(file);
}

}  // namespace firmware
