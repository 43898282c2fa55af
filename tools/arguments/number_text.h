// Numbers as a person types them on a tool's command line: decimal
// ("4096") or hexadecimal with 0x ("0x1000"), nothing else. No sign, no
// spaces, no junk after the digits, nothing above the largest the argument
// takes: such text is refused, never read as some other number. Every
// number the lab and fwfile take goes through here.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace toolargs {

inline constexpr std::uint64_t kAnyNumber = std::numeric_limits<std::uint64_t>::max();

// "4096" or "0x1000" from `min` to `max`; nothing for any other text.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t min = 0, std::uint64_t max = kAnyNumber);

// Digits in `base` only (no prefix) up to `max`: eight hexadecimal digits
// of a serial number, say.
std::optional<std::uint64_t> parseDigits(std::string_view text, int base, std::uint64_t max = kAnyNumber);

// What is wrong with `text` as the number `argument` takes:
//   --count: "-1" is not a number from 1 to 4294967295 (decimal, or hexadecimal with 0x)
std::string numberError(std::string_view argument, std::string_view text, std::uint64_t min, std::uint64_t max);

}  // namespace toolargs
