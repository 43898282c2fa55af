// A number option or positional of a CLI11 command line read with the
// tools' own number rules (number_text.h) instead of CLI11's, which takes
// "-1" as the largest 64-bit number, leading zeros as octal and an
// overflowing number as the largest: a bad number is a parse error naming
// the argument.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <type_traits>

#include "tools/arguments/number_text.h"

namespace toolargs {

template <typename T>
struct NumberTarget {
    using Value = T;
};
template <typename T>
struct NumberTarget<std::optional<T>> {
    using Value = T;
};

// `target` is an unsigned integer or an optional one; `min` and `max`
// bound what is taken (by default the whole range of the type).
template <typename Target>
CLI::Option* addNumberOption(CLI::App& app, const std::string& name, Target& target, const std::string& description,
                             std::uint64_t min = 0,
                             std::uint64_t max = std::numeric_limits<typename NumberTarget<Target>::Value>::max()) {
    using Value = typename NumberTarget<Target>::Value;
    static_assert(std::is_unsigned_v<Value>, "numbers on the command line are unsigned");
    CLI::Option* option = app.add_option_function<std::string>(
        name,
        [&target, name, min, max](const std::string& text) {
            const std::optional<std::uint64_t> value = parseNumber(text, min, max);
            if (!value) throw CLI::ValidationError(numberError(name, text, min, max));
            target = Value(*value);
        },
        description);
    return option->type_name("NUMBER");
}

}  // namespace toolargs
