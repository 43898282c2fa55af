/*
 * Checks that LeReader fails once and stays failed, and that LeWriter lays fields out
 * little-endian and throws on overflow.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/core/le.h"

TEST(LittleEndian, ReaderStopsAtTheEndAndStaysStopped) {
    const std::array<UCHAR, 7> bytes = {0x46, 0x45, 0x45, 0x53, 0x34, 0x12, 0xFF};
    core::LeReader reader(bytes);
    EXPECT_EQ(reader.read<ULONG>(), 0x53454546u);  // "FEES"
    EXPECT_EQ(reader.read<USHORT>(), 0x1234u);
    EXPECT_FALSE(reader.read<USHORT>());  // one byte left
    EXPECT_FALSE(reader.ok());
    EXPECT_FALSE(reader.read<UCHAR>());  // a failed reader reads nothing more
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(LittleEndian, WriterLaysOutFieldsAndRefusesOverflow) {
    std::array<UCHAR, 8> bytes{};
    core::LeWriter writer(bytes);
    // 2100 is 0x834, so it is stored low byte first: 0x34, 0x08, 0, 0.
    writer.write<ULONG>(2100).write<USHORT>(0xBEEF).fill(0xDB, 2);
    EXPECT_EQ(bytes, (std::array<UCHAR, 8>{0x34, 0x08, 0, 0, 0xEF, 0xBE, 0xDB, 0xDB}));
    EXPECT_THROW(writer.write<UCHAR>(1), std::out_of_range);
    // Reading the first four bytes back as a signed value gives 2100 again.
    EXPECT_EQ(core::loadLe<LONG>(bytes.data()), 2100);
}
