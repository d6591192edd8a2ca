// Clock arithmetic of the platforms' clock functions, free of any system
// header: each platform file hands it the system's own clock and sleep, and
// the tests run it on any build machine against clocks that step like the
// system's.
#pragma once

#include <cstdint>

namespace platform {

// The counts of a counter running at `countsPerSecond` (at least 1) that
// make `milliseconds`, rounded up. Split so that nothing overflows even for a
// counter of several GHz and a pause of 49 days.
constexpr int64_t CountsOfMilliseconds(uint32_t milliseconds, int64_t countsPerSecond) {
    return static_cast<int64_t>(milliseconds / 1000) * countsPerSecond +
           (static_cast<int64_t>(milliseconds % 1000) * countsPerSecond + 999) / 1000;
}

// The whole milliseconds in `counts` (not negative), rounded down.
constexpr int64_t MillisecondsOfCounts(int64_t counts, int64_t countsPerSecond) {
    return counts / countsPerSecond * 1000 + counts % countsPerSecond * 1000 / countsPerSecond;
}

// Sleeps until at least `milliseconds` have passed on the counter `now()`
// (monotonic, `countsPerSecond`), from the call on. `pause(ms)` is the
// system's sleep, which ends on the system's timer tick: it may end up to a
// tick early (a sleep shorter than the tick may return at the next tick,
// however near) and up to a tick late. The deadline is therefore kept on the
// counter, not on the tick, and the sleep is taken again until the counter
// has passed it.
//
// A further pause asks for the whole milliseconds still to go, rounded down
// and at least one: rounded up, a remainder just under a tick could be
// carried past the next tick, which already ends it. So the whole pause ends
// on the first tick at or after the deadline: never shorter than asked, and
// longer by at most a tick (a millisecond where the tick is shorter, the
// least a further pause can ask for).
template <typename Now, typename Pause>
void SleepAtLeast(uint32_t milliseconds, int64_t countsPerSecond, Now now, Pause pause) {
    if (milliseconds == 0 || countsPerSecond < 1) {
        pause(milliseconds); // no pause asked for, or no counter to keep one: the system's own
        return;
    }
    const int64_t deadline = now() + CountsOfMilliseconds(milliseconds, countsPerSecond);
    pause(milliseconds);
    for (int64_t at = now(); at < deadline; at = now()) {
        const int64_t left = MillisecondsOfCounts(deadline - at, countsPerSecond);
        pause(left < 1 ? 1u : left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left));
    }
}

// Milliseconds since 1970-01-01T00:00:00Z of a Windows FILETIME (100 ns
// units since 1601-01-01T00:00:00Z), in 64 bits: no end in 2038.
constexpr int64_t MillisecondsOfFileTime(uint64_t fileTime) {
    constexpr int64_t kUnixEpochInFileTime = 116'444'736'000'000'000; // 1970 in 1601's units
    return (static_cast<int64_t>(fileTime) - kUnixEpochInFileTime) / 10'000;
}

// A UTC calendar instant, broken down.
struct UtcTime {
    int year;   // any instant of 64-bit milliseconds fits
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute; // 0 to 59
    int second; // 0 to 59
    int millisecond;
};

// The UTC calendar instant of `ms` milliseconds since 1970-01-01T00:00:00Z
// (before it too), in the proleptic Gregorian calendar. Done here rather than
// with the C library's gmtime: a 32-bit Windows build has a 32-bit time_t,
// whose gmtime ends in 2038.
constexpr UtcTime UtcOfMilliseconds(int64_t ms) {
    constexpr int64_t kMsPerDay = 86'400'000;
    int64_t days = ms / kMsPerDay;
    int64_t inDay = ms % kMsPerDay;
    if (inDay < 0) {
        inDay += kMsPerDay;
        --days;
    }
    // Days to a date, counted in eras of 400 years (146097 days) from
    // 0000-03-01, so that the leap day ends each counted year.
    const int64_t shifted = days + 719'468;
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
    const int64_t dayOfEra = shifted - era * 146'097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    UtcTime time{};
    time.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    time.year = static_cast<int>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    time.hour = static_cast<int>(inDay / 3'600'000);
    time.minute = static_cast<int>(inDay / 60'000 % 60);
    time.second = static_cast<int>(inDay / 1000 % 60);
    time.millisecond = static_cast<int>(inDay % 1000);
    return time;
}

} // namespace platform
