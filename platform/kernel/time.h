// The small time services drivers use, all read off the machine's clock:
// interrupt time and the tick count since boot, the system time (boot time
// plus uptime) and its local-time and calendar conversions, the timer
// resolution requests (counted, they change nothing here), and the
// platform's seeded pseudo-random generator.
#pragma once

#include <mutex>

#include "platform/core/types.h"
#include "platform/sim/scheduler.h"

// Calendar fields of a time, as the platform's conversion fills them.
struct TIME_FIELDS {
    SHORT Year;          // 1601...
    SHORT Month;         // 1..12
    SHORT Day;           // 1..31
    SHORT Hour;          // 0..23
    SHORT Minute;        // 0..59
    SHORT Second;        // 0..59
    SHORT Milliseconds;  // 0..999
    SHORT Weekday;       // 0 = Sunday
};
using PTIME_FIELDS = TIME_FIELDS*;
static_assert(sizeof(TIME_FIELDS) == 16);

namespace km {

class TimeServices {
public:
    // The clock tick: 15.625 ms in 100 ns units.
    static constexpr ULONG kTimeIncrement = 156250;
    // 2026-01-05 09:00:00 UTC, in 100 ns units since 1601-01-01.
    static constexpr LONGLONG kDefaultBootTime = 134120772000000000LL;

    explicit TimeServices(sim::Scheduler& scheduler);

    // 100 ns units since boot.
    ULONGLONG interruptTime();
    LONGLONG bootSystemTime() const { return bootSystemTime_; }
    void setBootSystemTime(LONGLONG value) { bootSystemTime_ = value; }
    LONGLONG systemTime() { return bootSystemTime_ + LONGLONG(interruptTime()); }
    // Local time = system time - bias; the bias in minutes (UTC+1: -60).
    void setTimeZoneBiasMinutes(LONG bias) { biasMinutes_ = bias; }
    LONG timeZoneBiasMinutes() const { return biasMinutes_; }

    // Timer-resolution requests: how many were set and cleared, and the
    // resolution in force (the finest outstanding request, else the tick).
    struct ResolutionRequests {
        ULONG sets = 0;
        ULONG clears = 0;
        LONG outstanding = 0;
    };
    ULONG requestResolution(ULONG desired, bool set);
    ResolutionRequests resolutionRequests();

private:
    sim::Scheduler& scheduler_;
    LONGLONG bootSystemTime_ = kDefaultBootTime;
    LONG biasMinutes_ = 0;
    std::mutex mutex_;
    ResolutionRequests requests_;
    ULONG finestRequest_ = kTimeIncrement;
};

// Calendar conversion of a time in 100 ns units since 1601 (no leap seconds).
TIME_FIELDS timeFields(LONGLONG time);

}  // namespace km

ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER CurrentCount);
ULONG KeQueryTimeIncrement();
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
// Returns the resolution in force after the request.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
// The next number of a sequence that depends only on *Seed (updated), in
// 0..0x7FFFFFFE.
ULONG RtlRandomEx(PULONG Seed);
