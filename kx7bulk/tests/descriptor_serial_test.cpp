// The descriptor serial from serial-number strings as prepare-hardware
// reads them: bare strings, and whole descriptors whose first character is
// the length and type word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx7bulk/identity/descriptor_serial.h"

namespace {

// A descriptor as read: bLength, bDescriptorType 3, then the characters.
std::u16string descriptor(std::u16string_view text) {
    const char16_t header = char16_t((2 + 2 * text.size()) | 0x03 << 8);
    return std::u16string(1, header) + std::u16string(text);
}

TEST(DescriptorSerial, FromTheSerialString) {
    struct Case {
        const char* name;
        std::u16string string;
        ULONG64 serial;
    };
    const std::vector<Case> cases = {
        {"empty", u"", 0},
        {"twelve digits", u"A1B2C3D4E5F6", 0x0000A1B2C3D4E5F6ull},
        {"lower case", u"abcd1234", 0x0000ABCD00001234ull},
        // The header is skipped for the high part only: the low part starts
        // at the fifth unit of the buffer, the high part's last digit.
        {"descriptor", descriptor(u"1234"), 0x0000123400000004ull},
        {"descriptor, longer", descriptor(u"A1B2C3D4"), 0x0000A1B20002C3D4ull},
        // More than eight digits keep the low 32 bits of their value.
        {"long low part", u"0123456789ABCDEF0123", 0x00000123CDEF0123ull},
        {"shorter than four", u"12", 0x0000001200000000ull},
        {"exactly four", u"BEEF", 0x0000BEEF00000000ull},
        // A value ends at the first character that is no hexadecimal digit.
        {"not hexadecimal", u"SN-0001-XYZ", 0x0000000000000001ull},
        {"digits then letters", u"12G45678", 0x0000001200005678ull},
        // A first character with a zero byte is part of the string.
        {"first unit with a zero low byte", u"\u0100" u"1234567", 0x0000000000004567ull},
        {"first unit with a zero high byte", u"F123F456", 0x0000F1230000F456ull},
        // Only a header: nothing after it.
        {"header only", descriptor(u""), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx7bulk::DescriptorSerialFromString(c.string.c_str()), c.serial) << c.name;
    }
    EXPECT_EQ(kx7bulk::DescriptorSerialFromString(nullptr), 0u);
}

// A descriptor buffer filled to its end without a terminator is read no
// further than its 256 bytes.
TEST(DescriptorSerial, StopsAtTheEndOfTheDescriptorBuffer) {
    std::vector<WCHAR> buffer(kx7bulk::kSerialStringMaxChars + 8, u'1');
    buffer[kx7bulk::kSerialStringMaxChars] = u'X';  // past the buffer: must not matter
    buffer.back() = 0;
    const ULONG64 whole = kx7bulk::DescriptorSerialFromString(buffer.data());
    buffer[kx7bulk::kSerialStringMaxChars] = u'2';
    EXPECT_EQ(kx7bulk::DescriptorSerialFromString(buffer.data()), whole);
    EXPECT_EQ(whole, 0x0000111111111111ull);
}

}  // namespace
