// The tools' number rules: what a person may type and what is refused, and
// the same rules through a CLI11 option (where CLI11's own reading would
// take "-1" as the largest number and "010" as octal).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/arguments/number_option.h"
#include "tools/arguments/number_text.h"

namespace {

using toolargs::kAnyNumber;

// Each case gives the text, the bounds and the expected value, with nullopt meaning refused. The
// rows cover the 64-bit limit in decimal and hex, signs and prefixes that from_chars never takes,
// leading or trailing junk, and both ends of a narrower range.
TEST(NumberText, TakesDecimalAndHexadecimalAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::uint64_t min, max;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0, kAnyNumber, 0},
        {"4096", 0, kAnyNumber, 4096},
        {"0x1000", 0, kAnyNumber, 0x1000},
        {"0XfF", 0, kAnyNumber, 0xFF},
        {"010", 0, kAnyNumber, 10},  // decimal, not octal
        {"18446744073709551615", 0, kAnyNumber, kAnyNumber},
        {"0xFFFFFFFFFFFFFFFF", 0, kAnyNumber, kAnyNumber},
        {"18446744073709551616", 0, kAnyNumber, std::nullopt},  // overflows 64 bits
        {"0x10000000000000000", 0, kAnyNumber, std::nullopt},
        {"4294967296", 0, 0xFFFFFFFF, std::nullopt},  // above the argument's largest
        {"4294967295", 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {"-1", 0, kAnyNumber, std::nullopt},
        {"+1", 0, kAnyNumber, std::nullopt},
        {"-0", 0, kAnyNumber, std::nullopt},
        {"", 0, kAnyNumber, std::nullopt},
        {"0x", 0, kAnyNumber, std::nullopt},
        {" 1", 0, kAnyNumber, std::nullopt},
        {"1 ", 0, kAnyNumber, std::nullopt},
        {"12abc", 0, kAnyNumber, std::nullopt},
        {"1.5", 0, kAnyNumber, std::nullopt},
        {"1e3", 0, kAnyNumber, std::nullopt},
        {"0b101", 0, kAnyNumber, std::nullopt},
        {"0x-1", 0, kAnyNumber, std::nullopt},
        {"0", 1, 10, std::nullopt},  // below the smallest
        {"11", 1, 10, std::nullopt},
        {"10", 1, 10, 10},
    };
    // The text is printed in quotes on failure, so an empty or space-padded case can be told apart
    // from the others.
    for (const Case& c : cases) {
        EXPECT_EQ(toolargs::parseNumber(c.text, c.min, c.max), c.value) << '"' << c.text << '"';
    }
    // parseDigits takes no prefix. The first case reads eight hexadecimal digits within the 32-bit
    // largest. The second stops at the x and so is refused. The third has nine digits and lies
    // above 0xFFFFFFFF.
    EXPECT_EQ(toolargs::parseDigits("B3630001", 16, 0xFFFFFFFF), 0xB3630001u);
    EXPECT_EQ(toolargs::parseDigits("0xB363", 16), std::nullopt);
    EXPECT_EQ(toolargs::parseDigits("1FFFFFFFF", 16, 0xFFFFFFFF), std::nullopt);
}

// --count is an unsigned char with a smallest of 1, so it takes 1 to 255. --seed is an optional
// 64-bit number over the whole range. size is a positional of 16 bits, so it takes 0 to 65535.
TEST(NumberText, AnOptionRefusesABadNumberNamingTheArgument) {
    struct Case {
        std::vector<std::string> arguments;  // after the program's name
        bool parsed;
        const char* message;  // a part of the error
    };
    // An empty message matches any text; the cases that should parse use it.
    const Case cases[] = {
        {{"--count", "5"}, true, ""},
        {{"--count", "0x10"}, true, ""},
        {{"--count", "-1"}, false, "--count: \"-1\" is not a number from 1 to 255"},
        {{"--count", "256"}, false, "--count: \"256\" is not a number from 1 to 255"},
        {{"--count", "0"}, false, "--count: \"0\""},
        {{"--count", "3x"}, false, "--count: \"3x\""},
        {{"--seed", "-1"}, false, "--seed: \"-1\" is not a number from 0 to 18446744073709551615"},
        {{"--seed", "99999999999999999999"}, false, "--seed: \"99999999999999999999\""},
        {{"--seed", "7"}, true, ""},
        {{"-5"}, false, "-5"},  // a positional: refused, as an unknown option at least
        {{"70000"}, false, "size: \"70000\" is not a number from 0 to 65535"},
        {{"0x1F"}, true, ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with the last argument, the number under test.
        SCOPED_TRACE(c.arguments.back());
        // A fresh App and fresh targets for each case, so no option keeps a value from an earlier
        // case.
        CLI::App app;
        unsigned char count = 0;
        std::optional<std::uint64_t> seed;
        std::uint16_t size = 0;
        toolargs::addNumberOption(app, "--count", count, "reports", 1);
        toolargs::addNumberOption(app, "--seed", seed, "seed");
        toolargs::addNumberOption(app, "size", size, "bytes");
        std::vector<std::string> reversed(c.arguments.rbegin(), c.arguments.rend());  // CLI11 takes them backwards
        // A case meant to fail that parses fails the EXPECT_TRUE. A case meant to pass that throws
        // fails the EXPECT_FALSE and prints the error.
        try {
            app.parse(reversed);
            EXPECT_TRUE(c.parsed);
        } catch (const CLI::ParseError& error) {
            EXPECT_FALSE(c.parsed) << error.what();
            // Checks only that the error contains the case's text. For example, "0" given to
            // --count yields a message holding --count: "0", since it lies below the smallest of
            // 1.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
