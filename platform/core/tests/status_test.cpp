/*
 * Checks statusName with a named value, a shared-value name and an unnamed value, and checks the
 * severity predicates.
 */
#include <gtest/gtest.h>

#include "platform/core/ntstatus.h"

TEST(Status, NamesKnownValuesAndFallsBackToHex) {
    EXPECT_EQ(core::statusName(STATUS_CANCELLED), "STATUS_CANCELLED (0xC0000120)");
    EXPECT_EQ(core::statusName(STATUS_SUCCESS), "STATUS_SUCCESS (0x00000000)");
    EXPECT_EQ(core::statusName(NTSTATUS(0xC0DE0001)), "0xC0DE0001");
    EXPECT_TRUE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW) == false);
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
    EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
}
