/*
 * Converts between bytes and text. formatHex writes lower-case pairs, and parseHex reads them
 * back, accepting either case and spaces between bytes. hexDump prints sixteen-byte lines and
 * folds repeated lines, and parseNumber and numberArgument narrow the tools' number parser to 32
 * bits, raising range errors as LabError.
 */
#include "tools/lab/hex_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/arguments/number_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// Returns -1 for any character that is not a hexadecimal digit, which parseHex takes as a failure.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string formatHex(std::span<const UCHAR> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (UCHAR b : bytes) {
        // High nibble first, so 0x3A becomes "3a".
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::optional<std::vector<UCHAR>> parseHex(std::string_view text) {
    std::vector<UCHAR> bytes;
    // high holds a byte's first digit until its second arrives, and -1 between bytes. Example: "0a
    // 1B" gives {0x0a, 0x1b}, while "0 a" fails on the space.
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            if (high >= 0) return std::nullopt;  // a space inside a byte
            continue;
        }
        const int value = digitValue(c);
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(UCHAR(high << 4 | value));
            high = -1;
        }
    }
    // An odd count of digits leaves a half byte pending and fails.
    if (high >= 0) return std::nullopt;
    return bytes;
}

std::string hexDump(std::span<const UCHAR> bytes, std::string_view indent) {
    constexpr std::size_t kLine = 16;
    std::string text;
    bool repeating = false;
    for (std::size_t at = 0; at < bytes.size(); at += kLine) {
        const std::span<const UCHAR> line = bytes.subspan(at, std::min(kLine, bytes.size() - at));
        // A whole line equal to the one before it is one "*" for the run
        // (a statistics block is mostly zeros); the last line always shows.
        const bool last = at + kLine >= bytes.size();
        // Each full line is compared with the input's previous sixteen bytes, not the last printed
        // line. A run of equal lines therefore prints its first line, then a single "*" until a
        // different line or the last line arrives.
        if (at != 0 && !last && line.size() == kLine &&
            std::equal(line.begin(), line.end(), bytes.begin() + std::ptrdiff_t(at - kLine))) {
            if (!repeating) text += fmt::format("{}*\n", indent);
            repeating = true;
            continue;
        }
        repeating = false;
        std::string hex, printable;
        for (UCHAR b : line) {
            hex += fmt::format("{:02x} ", b);
            printable += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
        }
        // The offset has four hex digits; the byte column is padded to 48 characters (three per
        // byte), so a short last line's text lines up.
        text += fmt::format("{}{:04x}  {:<{}} {}\n", indent, at, hex, kLine * 3, printable);
    }
    return text;
}

std::optional<ULONG> parseNumber(std::string_view text) {
    // The parser's range is capped at 0xFFFFFFFF, so the cast to ULONG cannot truncate.
    const std::optional<std::uint64_t> value = toolargs::parseNumber(text, 0, 0xFFFFFFFF);
    if (!value) return std::nullopt;
    return ULONG(*value);
}

ULONG numberArgument(std::string_view name, std::string_view text, ULONG smallest, ULONG largest) {
    const std::optional<ULONG> value = parseNumber(text);
    if (!value) throw LabError(fmt::format("{} \"{}\" is not a number (decimal, or hexadecimal with 0x)", name, text));
    // Both bounds are inclusive.
    if (*value < smallest || *value > largest) {
        throw LabError(fmt::format("{} {} is outside {} to {}", name, *value, smallest, largest));
    }
    return *value;
}

}  // namespace lab
