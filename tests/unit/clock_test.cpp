// The platforms' clock arithmetic against clocks that step like the
// system's, and the calendar across 2038-01-19T03:14:08Z (where a 32-bit
// time_t ends) through the fake clock.
#include "platform/clock.h"
#include "platform/line_trace.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace testing_support;

namespace {

// --- The pause on a system whose sleep ends on its timer tick -------------

// A Windows-like system in microseconds: Sleep(ms) takes its due time from
// the tick it is called in, not from the moment, and ends on the first tick
// at or after it, so that a sleep shorter than a tick may end at the next
// tick however near it is; the performance counter runs at its own
// frequency and reads rounded down.
struct TickingSystem {
    int64_t tickUs;
    int64_t countsPerSecond;
    int64_t nowUs;
    int pauses = 0;

    int64_t Counter() const {
        return nowUs / 1'000'000 * countsPerSecond +
               nowUs % 1'000'000 * countsPerSecond / 1'000'000;
    }
    void Sleep(uint32_t ms) {
        ++pauses;
        if (ms == 0) {
            return; // gives up the rest of the time slice only
        }
        const int64_t due = nowUs / tickUs * tickUs + static_cast<int64_t>(ms) * 1000;
        nowUs = (due + tickUs - 1) / tickUs * tickUs;
    }
};

struct SystemRow {
    const char *name;
    int64_t tickUs;
    int64_t countsPerSecond;
};

void PrintTo(const SystemRow &row, std::ostream *out) {
    *out << row.name;
}

class SleepAtLeastTest : public ::testing::TestWithParam<SystemRow> {};

// Over every microsecond of the tick at which the sleep can start: never
// shorter than asked, never longer than asked and one tick (a millisecond,
// the least a sleep can ask for, where the tick is shorter), and no busy
// loop.
TEST_P(SleepAtLeastTest, NoPauseIsShorterThanAskedOrLongerByMoreThanATick) {
    const SystemRow row = GetParam();
    const int64_t longest = row.tickUs > 1000 ? row.tickUs : 1000;
    const uint32_t asked[] = {0, 1, 2, 9, 10, 15, 16, 31, 32, 100, 125, 1000, 4'294'967'295u};
    int failures = 0;
    for (uint32_t ms : asked) {
        const int64_t askedUs = static_cast<int64_t>(ms) * 1000;
        for (int64_t phase = 0; phase < row.tickUs && failures < 5; ++phase) {
            TickingSystem system{row.tickUs, row.countsPerSecond, 123'457 * row.tickUs + phase};
            const int64_t start = system.nowUs;
            platform::SleepAtLeast(
                ms, row.countsPerSecond, [&system] { return system.Counter(); },
                [&system](uint32_t pause) { system.Sleep(pause); });
            const int64_t took = system.nowUs - start;
            if (took < askedUs || took > askedUs + longest || system.pauses > 2) {
                ++failures;
                ADD_FAILURE() << ms << " ms asked at " << phase << " us into the tick: " << took
                              << " us in " << system.pauses << " sleeps";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Systems, SleepAtLeastTest,
    ::testing::Values(SystemRow{"DefaultTickWith10MHzCounter", 15'625, 10'000'000},
                      SystemRow{"DefaultTickWithAcpiTimer", 15'625, 3'579'545},
                      SystemRow{"DefaultTickWithProcessorCounter", 15'625, 2'400'000'000},
                      SystemRow{"OneMillisecondTick", 1'000, 10'000'000},
                      SystemRow{"HalfMillisecondTick", 500, 10'000'000}),
    [](const ::testing::TestParamInfo<SystemRow> &info) { return std::string(info.param.name); });

TEST(ClockCounts, MillisecondsOfEveryCounterAreRoundedUpWithoutOverflow) {
    EXPECT_EQ(platform::CountsOfMilliseconds(10, 10'000'000), 100'000);
    EXPECT_EQ(platform::CountsOfMilliseconds(10, 3'579'545), 35'796); // 35795.45
    EXPECT_EQ(platform::CountsOfMilliseconds(1, 999), 1);             // 0.999
    EXPECT_EQ(platform::CountsOfMilliseconds(4'294'967'295u, 2'400'000'000),
              INT64_C(10'307'921'508'000'000));
    EXPECT_EQ(platform::MillisecondsOfCounts(35'796, 3'579'545), 10);
    EXPECT_EQ(platform::MillisecondsOfCounts(35'795, 3'579'545), 9);
    EXPECT_EQ(platform::MillisecondsOfCounts(INT64_C(10'307'921'508'000'000), 2'400'000'000),
              INT64_C(4'294'967'295));
}

// --- The calendar in 64 bits ----------------------------------------------

// 2038-01-19T03:14:08Z, the first second a signed 32-bit time_t cannot hold.
constexpr int64_t k2038 = INT64_C(2'147'483'648);

struct FileTimeRow {
    uint64_t fileTime; // 100 ns since 1601
    int64_t ms;        // since 1970
};

TEST(CalendarOfFileTime, CountsOnPast2038) {
    const int64_t epoch = INT64_C(11'644'473'600); // 1601 to 1970 in seconds
    const FileTimeRow rows[] = {
        {static_cast<uint64_t>(epoch) * 10'000'000, 0},
        {static_cast<uint64_t>(epoch + k2038 - 1) * 10'000'000 + 9'999'999, k2038 * 1000 - 1},
        {static_cast<uint64_t>(epoch + k2038) * 10'000'000, k2038 * 1000},
        {static_cast<uint64_t>(epoch + k2038) * 10'000'000 + 1'234'567, k2038 * 1000 + 123},
        {static_cast<uint64_t>(epoch + INT64_C(4'294'967'296)) * 10'000'000,
         INT64_C(4'294'967'296'000)}, // 2106, where an unsigned one ends
    };
    for (const FileTimeRow &row : rows) {
        EXPECT_EQ(platform::MillisecondsOfFileTime(row.fileTime), row.ms) << row.fileTime;
    }
}

std::string Iso(const platform::UtcTime &t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

TEST(CalendarOfMilliseconds, KnownInstants) {
    const struct {
        int64_t ms;
        const char *utc;
    } rows[] = {
        {0, "1970-01-01T00:00:00.000"},
        {-1, "1969-12-31T23:59:59.999"},
        {k2038 * 1000 - 1, "2038-01-19T03:14:07.999"},
        {k2038 * 1000, "2038-01-19T03:14:08.000"},
        {INT64_C(951'782'400'000), "2000-02-29T00:00:00.000"},   // leap day of a 400th year
        {INT64_C(4'107'542'400'000), "2100-03-01T00:00:00.000"}, // 2100 is no leap year
        {INT64_C(4'294'967'296'000), "2106-02-07T06:28:16.000"},
        {INT64_C(253'402'300'799'999), "9999-12-31T23:59:59.999"},
        {INT64_C(-62'135'596'800'000), "0001-01-01T00:00:00.000"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Iso(platform::UtcOfMilliseconds(row.ms)), row.utc) << row.ms;
    }
}

// Every day from 1900 to 2400 at a different time of day, against the C
// library's 64-bit gmtime of this build machine.
TEST(CalendarOfMilliseconds, AgreesWithTheCLibraryFrom1900To2400) {
    static_assert(sizeof(std::time_t) >= 8, "the reference needs a 64-bit time_t");
    int failures = 0;
    for (int64_t s = INT64_C(-2'208'988'800); s < INT64_C(13'569'465'600) && failures < 5;
         s += 86'400 + 3'607) {
        const std::time_t seconds = static_cast<std::time_t>(s);
        std::tm parts{};
        ASSERT_NE(gmtime_r(&seconds, &parts), nullptr);
        const platform::UtcTime t = platform::UtcOfMilliseconds(s * 1000 + 42);
        if (t.year != parts.tm_year + 1900 || t.month != parts.tm_mon + 1 ||
            t.day != parts.tm_mday || t.hour != parts.tm_hour || t.minute != parts.tm_min ||
            t.second != parts.tm_sec || t.millisecond != 42) {
            ++failures;
            ADD_FAILURE() << s << " s: " << Iso(t);
        }
    }
}

// The line trace takes its stamps from the platform's calendar: its lines
// go on with the right date through 2038-01-19T03:14:08Z, a frame that
// spans the instant stays one line, and the "== last byte" line of an answer
// that came in two chunks has the calendar time of its last.
class TraceAcross2038 : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLine();
        char name[] = "/tmp/qorht_clock_trace_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        setenv("QORHT_TRACE", path_.c_str(), 1);
        platform::ResetLineTrace();
    }
    void TearDown() override {
        unsetenv("QORHT_TRACE");
        platform::ResetLineTrace();
        std::remove(path_.c_str());
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string path_;
};

TEST_F(TraceAcross2038, StampsGoOnPastTheInstant) {
    Line().nowMs = k2038 * 1000 - 10;
    platform::TraceBytes(platform::TraceDirection::Out,
                         "\x05"
                         "01",
                         3);
    Line().nowMs = k2038 * 1000 + 20; // within the pause of one frame
    platform::TraceBytes(platform::TraceDirection::Out, "\r", 1);
    // An answer in two chunks: its last byte's line has the later stamp.
    Line().nowMs = k2038 * 1000 + 40;
    platform::TraceQueuedBytes(platform::TraceDirection::In, "\x06", 1);
    Line().nowMs = k2038 * 1000 + 60;
    platform::TraceQueuedBytes(platform::TraceDirection::In, "\r", 1);
    Line().nowMs = k2038 * 1000 + 125;
    platform::TraceBytes(platform::TraceDirection::In, "\x04", 1);
    platform::TraceReadEnd(true);
    Line().nowMs = (k2038 + 86'400) * 1000 + 7;
    platform::TraceReadEnd(true);

    // The UTC stamp, then the monotonic "+seconds.micros" (the real clock's)
    // and the port ("-": none opened), then the frame.
    const std::pair<const char *, const char *> expected[] = {
        {"2038-01-19T03:14:07.990Z", "-> <ENQ>01<CR>"},
        {"2038-01-19T03:14:08.040Z", "<- <ACK><CR>"},
        {"2038-01-19T03:14:08.060Z", "== last byte"},
        {"2038-01-19T03:14:08.125Z", "<- <EOT> [time-out +"},
        {"2038-01-20T03:14:08.007Z", "<- [time-out]"},
    };
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(expected)) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 26), std::string(expected[i].first) + " +") << lines[i];
        const size_t port = lines[i].find(" - ");
        ASSERT_NE(port, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].compare(port + 3, std::strlen(expected[i].second), expected[i].second),
                  0)
            << lines[i];
    }
}

} // namespace
