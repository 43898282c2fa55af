/*
 * Serves the driver time calls from the scheduler's clock: interrupt time and ticks come straight
 * from the clock, system time adds the boot time, local time shifts by a minute bias, and
 * timeFields splits a time into calendar fields. Timer-resolution requests are only counted, under
 * a mutex, and RtlRandomEx depends on nothing but its seed.
 */
#include "platform/kernel/time.h"

#include "platform/kernel/world.h"

namespace km {

TimeServices::TimeServices(sim::Scheduler& scheduler) : scheduler_(scheduler) {}

ULONGLONG TimeServices::interruptTime() {
    auto lk = scheduler_.lock();
    // A loop that polls the clock without ever waiting must still notice
    // that the machine has failed.
    scheduler_.checkAlive(lk);
    // Dividing the clock's count by 100 gives the 100 ns units interrupt time is measured in.
    return ULONGLONG(scheduler_.now(lk).count() / 100);
}

ULONG TimeServices::requestResolution(ULONG desired, bool set) {
    std::lock_guard lk(mutex_);
    // Example: set 10000, set 5000 gives 5000; one clear keeps 5000 with one outstanding; a second
    // clear restores kTimeIncrement.
    if (set) {
        ++requests_.sets;
        ++requests_.outstanding;
        if (desired < finestRequest_) finestRequest_ = desired;
    } else {
        ++requests_.clears;
        // Surplus clears never take the count below zero.
        if (requests_.outstanding > 0) --requests_.outstanding;
        if (requests_.outstanding == 0) finestRequest_ = kTimeIncrement;
    }
    return finestRequest_;
}

TimeServices::ResolutionRequests TimeServices::resolutionRequests() {
    std::lock_guard lk(mutex_);
    return requests_;
}

TIME_FIELDS timeFields(LONGLONG time) {
    constexpr LONGLONG kPerMillisecond = 10000;
    constexpr LONGLONG kPerDay = 864000000000LL;
    // Negative times clamp to 1601-01-01 00:00:00.000, which is a Monday (Weekday 1).
    if (time < 0) time = 0;
    LONGLONG days = time / kPerDay;
    LONGLONG rest = time % kPerDay;
    TIME_FIELDS fields{};
    fields.Milliseconds = SHORT(rest / kPerMillisecond % 1000);
    LONGLONG seconds = rest / (kPerMillisecond * 1000);
    fields.Second = SHORT(seconds % 60);
    fields.Minute = SHORT(seconds / 60 % 60);
    fields.Hour = SHORT(seconds / 3600);
    // 1601-01-01 was a Monday.
    fields.Weekday = SHORT((days + 1) % 7);
    // Civil date from a day count (proleptic Gregorian), counted from
    // 1601-01-01, which starts a 400-year cycle.
    LONGLONG era = days / 146097;
    LONGLONG dayOfEra = days % 146097;
    // The divisions remove the leap days accumulated so far so that one division by 365 yields the
    // year; e.g. days 365 gives yearOfEra 1 and dayOfYear 0, i.e. 1602-01-01.
    LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    // No yearOfEra/400 term is needed because yearOfEra stays below 400 within an era.
    LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    LONGLONG year = 1601 + era * 400 + yearOfEra;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (true) {
        // Walks months subtracting lengths; February gets 29 days in a leap year.
        int length = kDays[month] + (month == 1 && leap ? 1 : 0);
        if (dayOfYear < length) break;
        dayOfYear -= length;
        ++month;
    }
    fields.Year = SHORT(year);
    fields.Month = SHORT(month + 1);
    fields.Day = SHORT(dayOfYear + 1);
    return fields;
}

}  // namespace km

ULONGLONG KeQueryInterruptTime() { return km::world().time().interruptTime(); }

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    // Example: one second of uptime is 10,000,000 units, giving 64 ticks of 156250.
    CurrentCount->QuadPart = LONGLONG(KeQueryInterruptTime() / km::TimeServices::kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return km::TimeServices::kTimeIncrement; }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = km::world().time().systemTime(); }

void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    // 600000000 is one minute in 100 ns units (60 × 10,000,000); with a bias of -60, local time is
    // one hour ahead.
    LocalTime->QuadPart = SystemTime->QuadPart - LONGLONG(km::world().time().timeZoneBiasMinutes()) * 600000000LL;
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
    SystemTime->QuadPart = LocalTime->QuadPart + LONGLONG(km::world().time().timeZoneBiasMinutes()) * 600000000LL;
}

void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) { *TimeFields = km::timeFields(Time->QuadPart); }

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    return km::world().time().requestResolution(DesiredTime, SetResolution != 0);
}

ULONG RtlRandomEx(PULONG Seed) {
    // A multiplicative congruential generator modulo the prime 2^31 - 1.
    ULONGLONG next = (ULONGLONG(*Seed % 0x7FFFFFFFu) * 48271u) % 0x7FFFFFFFu;
    // A zero product would repeat forever, so it is replaced by a fixed nonzero value.
    if (next == 0) next = 0x5DEECE66u % 0x7FFFFFFFu;
    *Seed = ULONG(next);
    // Returns one less than the new seed, so the stored seed and the returned number differ.
    return ULONG(next - 1);
}
