/*
 * Checks GUID parsing and printing: field values and their little-endian byte layout, text
 * accepted with or without braces, printing from a GUID at an odd offset, and refusal of malformed
 * text.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/core/guid.h"

TEST(Guid, RoundTripsTheRegistryFormInItsBinaryLayout) {
    auto guid = core::parseGuid("{d9ad6106-be47-ff95-74c1-7e68bc8dc766}");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->Data1, 0xD9AD6106u);
    EXPECT_EQ(guid->Data2, 0xBE47u);
    EXPECT_EQ(guid->Data3, 0xFF95u);
    const UCHAR tail[8] = {0x74, 0xC1, 0x7E, 0x68, 0xBC, 0x8D, 0xC7, 0x66};
    EXPECT_EQ(std::memcmp(guid->Data4, tail, 8), 0);
    EXPECT_EQ(core::toString(*guid), "{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
    // The first three fields are stored little-endian.
    const auto* bytes = reinterpret_cast<const UCHAR*>(&*guid);
    // Byte 0 is the low byte of Data1 (0xD9AD6106), and byte 4 is the low byte of Data2 (0xBE47).
    EXPECT_EQ(bytes[0], 0x06);
    EXPECT_EQ(bytes[4], 0x47);
    // Text without braces parses to the same value.
    EXPECT_EQ(core::parseGuid("D9AD6106-BE47-FF95-74C1-7E68BC8DC766"), guid);
}

TEST(Guid, PrintsOneAtAnUnalignedAddress) {
    // Records of the platform carry GUIDs at odd offsets.
    struct Carrier {
        UCHAR before[3];
        GUID guid;
    } carrier{};
    static_assert(offsetof(Carrier, guid) == 3);
    carrier.guid = core::guidLiteral("{4A18DEDB-926B-8FF8-9681-3B5D7E8A0D28}");
    EXPECT_EQ(core::toString(carrier.guid), "{4A18DEDB-926B-8FF8-9681-3B5D7E8A0D28}");
}

TEST(Guid, RefusesMalformedText) {
    // The cases are: empty text, a missing closing brace, a non-hex digit, a misplaced hyphen, and
    // a short text without braces.
    for (const char* text : {"", "{D9AD6106-BE47-FF95-74C1-7E68BC8DC766", "{D9AD6106-BE47-FF95-74C1-7E68BC8DC76G}",
                             "{D9AD6106BE47-FF95-74C1-7E68BC8DC7666}", "D9AD6106-BE47-FF95-74C1-7E68BC8DC76"}) {
        EXPECT_FALSE(core::parseGuid(text)) << text;
    }
    // guidLiteral throws where parseGuid returns nothing.
    EXPECT_THROW(core::guidLiteral("nope"), std::invalid_argument);
}
