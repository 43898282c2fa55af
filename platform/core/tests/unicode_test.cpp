/*
 * Covers UTF-8 to UTF-16 conversion in both directions, the U+FFFD replacement for bad input,
 * counted strings, case-insensitive comparison and multi-string build and parse.
 */
#include <gtest/gtest.h>

#include "platform/core/unicode.h"

TEST(Unicode, ConvertsBothWaysIncludingSurrogatesAndBadInput) {
    // The text has one two-byte, one three-byte and one four-byte sequence. The last becomes a
    // surrogate pair.
    EXPECT_EQ(core::toUtf16("Stick \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"), u"Stick \u00E9\u20AC\U0001F3AE");
    EXPECT_EQ(core::toUtf8(u"Stick \u00E9\u20AC\U0001F3AE"), "Stick \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE");
    // 0xFF is never a lead byte, so it becomes one U+FFFD and conversion continues at 'b'.
    EXPECT_EQ(core::toUtf16("a\xFF" "b"), u"a\uFFFDb");
    // A sequence cut off by the end gives one U+FFFD and ends the output.
    EXPECT_EQ(core::toUtf16("a\xE2\x82"), u"a\uFFFD");                 // truncated sequence
    EXPECT_EQ(core::toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(Unicode, CountedStringsAndCaseInsensitiveNames) {
    core::OwnedUnicodeString name("\\Callback\\QzNot");
    // The text has 15 UTF-16 units, so Length is 30 bytes. MaximumLength adds room for one
    // terminator.
    EXPECT_EQ(name->Length, 15 * 2);
    EXPECT_EQ(name->MaximumLength, 16 * 2);
    EXPECT_EQ(core::view(*name), u"\\Callback\\QzNot");
    UNICODE_STRING empty{};
    EXPECT_TRUE(core::view(empty).empty());
    EXPECT_TRUE(core::equalsIgnoreCase(u"\\CALLBACK\\qznot", core::view(*name)));
    EXPECT_TRUE(core::equalsIgnoreCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"));
    EXPECT_FALSE(core::equalsIgnoreCase(u"abc", u"abd"));
    core::OwnedUnicodeString copy = name;
    // The copy refreshes its UNICODE_STRING onto its own text, so the two do not share a buffer.
    EXPECT_NE(copy->Buffer, name->Buffer);
    EXPECT_EQ(core::view(*copy), core::view(*name));
}

TEST(Unicode, MultiStrings) {
    EXPECT_EQ(core::buildMultiSz({u"USB\\VID_0483&PID_DF11", u"USB\\Class_FE"}),
              std::u16string(u"USB\\VID_0483&PID_DF11\0USB\\Class_FE\0\0", 36));
    EXPECT_EQ(core::buildMultiSz({}), std::u16string(2, u'\0'));
    struct Case {
        std::u16string data;
        std::vector<std::u16string> strings;
    };
    const Case cases[] = {
        {std::u16string(u"a\0bc\0\0", 6), {u"a", u"bc"}},
        {std::u16string(u"a\0bc", 4), {u"a", u"bc"}},        // no final NULs
        {std::u16string(u"a\0\0ignored\0\0", 12), {u"a"}},  // stops at the empty string
        {std::u16string(u"\0\0", 2), {}},
        {u"", {}},
    };
    // parseMultiSz must give the listed strings for every case above.
    for (const auto& c : cases) EXPECT_EQ(core::parseMultiSz(c.data), c.strings);
}
