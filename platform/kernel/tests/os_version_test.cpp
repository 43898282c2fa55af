// The operating-system version drivers read, as the machine sets it.
#include <gtest/gtest.h>

#include "platform/kernel/os_version.h"
#include "platform/kernel/tests/kernel_test_util.h"

// RtlGetVersion fills the record from the machine's version. The service-pack string is set to 'x'
// beforehand to show that the call clears it.
TEST(OsVersion, ReportsTheMachinesVersion) {
    sim::Machine machine(kt::seeded());
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.szCSDVersion[0] = u'x';
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, km::kDefaultOsVersion.major);
    EXPECT_EQ(info.dwMinorVersion, km::kDefaultOsVersion.minor);
    EXPECT_EQ(info.dwBuildNumber, km::kDefaultOsVersion.build);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.szCSDVersion[0], 0);

    // setOsVersion changes what later calls report on the same machine.
    machine.kernel().setOsVersion({6, 1, 7601});
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
}

TEST(OsVersion, RefusesARecordTooSmall) {
    sim::Machine machine(kt::seeded());
    RTL_OSVERSIONINFOW info{};
    // A record one byte short is refused and left untouched, as the unchanged 77 shows; a null
    // record is refused as well.
    info.dwOSVersionInfoSize = sizeof info - 1;
    info.dwMajorVersion = 77;
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info.dwMajorVersion, 77u);
    EXPECT_EQ(RtlGetVersion(nullptr), STATUS_INVALID_PARAMETER);
}
