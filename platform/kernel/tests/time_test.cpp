// Time services read off the virtual clock.
#include <gtest/gtest.h>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/time.h"

using namespace std::chrono_literals;
using kt::relative;

TEST(KernelTime, ClocksFollowTheMachine) {
    sim::Machine machine(kt::seeded());
    // 1 s + 2 ms is 1002 ms, which is 10,020,000 in 100-ns units, the value the interrupt time
    // must show.
    LARGE_INTEGER delay = relative(1s + 2ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(KeQueryInterruptTime(), 10020000u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 64);  // 1002 ms / 15.625 ms
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    // System time is the boot time plus the same 10,020,000 elapsed units.
    EXPECT_EQ(system.QuadPart, km::TimeServices::kDefaultBootTime + 10020000);
    machine.kernel().time().setTimeZoneBiasMinutes(-60);  // UTC+1
    // A bias of -60 minutes puts local time one hour ahead of system time.
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&local, &fields);
    EXPECT_EQ(fields.Year, 2026);
    EXPECT_EQ(fields.Month, 1);
    EXPECT_EQ(fields.Day, 5);
    EXPECT_EQ(fields.Hour, 10);
    EXPECT_EQ(fields.Minute, 0);
    EXPECT_EQ(fields.Second, 1);
    EXPECT_EQ(fields.Milliseconds, 2);
    EXPECT_EQ(fields.Weekday, 1);  // Monday
}

TEST(KernelTime, CalendarFieldsAcrossLeapYearsAndCenturies) {
    struct Case {
        int year, month, day, weekday;
    };
    // Days since 1601-01-01 computed independently of the code under test.
    const std::pair<LONGLONG, Case> cases[] = {
        {0, {1601, 1, 1, 1}},           {1154, {1604, 2, 29, 0}},       {36523, {1700, 12, 31, 5}},
        {36524, {1701, 1, 1, 6}},       {146096, {2000, 12, 31, 0}},    {146097, {2001, 1, 1, 1}},
        {145790, {2000, 2, 29, 2}},     {154600, {2024, 4, 13, 6}},
    };
    for (const auto& [days, expected] : cases) {
        // 864,000,000,000 is one day in 100-ns units, and 123 * 10,000 adds 123 ms, so each case
        // lands 123 ms into its day.
        TIME_FIELDS fields = km::timeFields(days * 864000000000LL + 123 * 10000LL);
        EXPECT_EQ(fields.Year, expected.year) << days;
        EXPECT_EQ(fields.Month, expected.month) << days;
        EXPECT_EQ(fields.Day, expected.day) << days;
        // Weekday counts from 0 for Sunday, consistent with the Monday = 1 check above.
        EXPECT_EQ(fields.Weekday, expected.weekday) << days;
        EXPECT_EQ(fields.Milliseconds, 123) << days;
    }
}

TEST(KernelTime, TimerResolutionRequestsAreCountedAndRandomIsReproducible) {
    sim::Machine machine(kt::seeded());
    // Each set returns the resolution now in effect: 10,000, then the finer 5,000.
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(5000, TRUE), 5000u);
    // The first clear leaves one request outstanding and the resolution at 5,000. The second
    // clears the last request, and the clock falls back to kTimeIncrement.
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 5000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), km::TimeServices::kTimeIncrement);
    auto requests = machine.kernel().time().resolutionRequests();
    EXPECT_EQ(requests.sets, 2u);
    EXPECT_EQ(requests.clears, 2u);
    EXPECT_EQ(requests.outstanding, 0);

    // Equal seeds must give equal sequences, since each call advances only the seed it is given.
    ULONG seedA = 1234, seedB = 1234;
    std::vector<ULONG> a, b;
    for (int i = 0; i < 5; ++i) {
        a.push_back(RtlRandomEx(&seedA));
        b.push_back(RtlRandomEx(&seedB));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], a[1]);
    for (ULONG value : a) EXPECT_LT(value, 0x7FFFFFFFu);
}
