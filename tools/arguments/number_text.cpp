#include "tools/arguments/number_text.h"

#include <fmt/format.h>

#include <charconv>

namespace toolargs {

std::optional<std::uint64_t> parseDigits(std::string_view text, int base, std::uint64_t max) {
    std::uint64_t value = 0;
    // from_chars takes no sign and no prefix for an unsigned number, and
    // reports a value that does not fit rather than cutting it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t min, std::uint64_t max) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const std::optional<std::uint64_t> value = parseDigits(hex ? text.substr(2) : text, hex ? 16 : 10, max);
    if (!value || *value < min) return std::nullopt;
    return value;
}

std::string numberError(std::string_view argument, std::string_view text, std::uint64_t min, std::uint64_t max) {
    return fmt::format("{}: \"{}\" is not a number from {} to {} (decimal, or hexadecimal with 0x)", argument, text,
                       min, max);
}

}  // namespace toolargs
