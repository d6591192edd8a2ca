// What htpoll knows of each station: silence backs a station off, doubling
// up to the longest back-off; re-occupation is limited in time; the line's
// health in one word; the median cycle over the last minute.
#include "station_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace htpoll {
namespace {

// The back-off starts at 2000 ms and doubles on each silent transaction; after 32000 the next
// doubling would pass the 60000 ms ceiling, so the last two waits are 60000.
TEST(StationLines, SilenceBacksOffUpToAMinute) {
    StationLines lines;
    int64_t now = 1000000;
    // Each silent probe doubles the wait until the next; an answer ends it.
    const int64_t expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    // Each round records a silence at `now` and checks that the probe falls exactly `wait` later.
    // It then moves `now` to that due time, so the next silence is timed from it.
    for (int64_t wait : expected) {
        lines.Transaction('B', now, FailureKind::NoAnswer);
        EXPECT_EQ(lines.Stations().at('B').nextProbeMs, now + wait);
        EXPECT_FALSE(lines.Due('B', now + wait - 1)) << wait;
        EXPECT_TRUE(lines.Due('B', now + wait)) << wait;
        EXPECT_TRUE(lines.Due('A', now)) << "another station keeps its cycle";
        now += wait;
    }
    // After seven silent transactions the station has been Silent since the first one, at 1000000.
    // Probes reads 6, so the silence that began the back-off is not counted.
    EXPECT_EQ(lines.Stations().at('B').condition, StationCondition::Silent);
    EXPECT_EQ(lines.Stations().at('B').sinceMs, 1000000);
    EXPECT_EQ(lines.Stations().at('B').probes, 6u);
    // An answer clears nextProbeMs to 0, which makes the station due at once; the next silence
    // backs off from 2000 ms again.
    lines.Transaction('B', now, FailureKind::None);
    EXPECT_EQ(lines.Stations().at('B').nextProbeMs, 0);
    EXPECT_TRUE(lines.Due('B', now));
    lines.Transaction('B', now + 1, FailureKind::NoAnswer);
    EXPECT_EQ(lines.Stations().at('B').nextProbeMs, now + 1 + 2000) << "starts short again";
}

// Each failure here comes with some answer from the line, so none of them delays the station's
// next probe.
TEST(StationLines, OnlySilenceBacksOff) {
    const FailureKind answered[] = {
        FailureKind::Nak,      FailureKind::ResponseCode, FailureKind::OccupationLost,
        FailureKind::Checksum, FailureKind::PortGone,     FailureKind::Other};
    for (FailureKind kind : answered) {
        StationLines lines;
        lines.Transaction('A', 5000, kind);
        EXPECT_TRUE(lines.Due('A', 5000)) << FailureKindName(kind);
    }
}

// Each case runs its transactions at time 100 on fresh lines; `a` is station A's condition, or
// Unknown when A never took part.
TEST(StationLines, ConditionsAndHealth) {
    struct Case {
        std::vector<std::pair<char, FailureKind>> transactions;
        const char *health;
        StationCondition a;
    };
    // One silent station beside a good one makes the line degraded, and so does a Checksum
    // failure, which makes A Failing. A ResponseCode still leaves A Ok. A lost occupation or a
    // gone port puts the line down, and a later good read overrides an earlier silence.
    const std::vector<Case> cases = {
        {{}, "ok", StationCondition::Unknown},
        {{{'A', FailureKind::None}, {'B', FailureKind::None}}, "ok", StationCondition::Ok},
        {{{'A', FailureKind::None}, {'B', FailureKind::NoAnswer}},
         "degraded",
         StationCondition::Ok},
        {{{'A', FailureKind::ResponseCode}}, "ok", StationCondition::Ok},
        {{{'A', FailureKind::OccupationLost}, {'B', FailureKind::NoAnswer}},
         "down",
         StationCondition::NotOccupied},
        {{{'A', FailureKind::PortGone}}, "down", StationCondition::PortGone},
        {{{'A', FailureKind::Checksum}, {'B', FailureKind::None}},
         "degraded",
         StationCondition::Failing},
        {{{'A', FailureKind::NoAnswer}, {'A', FailureKind::None}}, "ok", StationCondition::Ok},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        StationLines lines;
        for (const auto &transaction : cases[i].transactions) {
            lines.Transaction(transaction.first, 100, transaction.second);
        }
        EXPECT_EQ(lines.Health(), cases[i].health) << "case " << i;
        auto found = lines.Stations().find('A');
        StationCondition a =
            found == lines.Stations().end() ? StationCondition::Unknown : found->second.condition;
        EXPECT_EQ(a, cases[i].a) << "case " << i;
    }
    EXPECT_STREQ(StationConditionName(StationCondition::NotOccupied), "not occupied");
}

// Re-occupations are counted per station in a sliding ten-minute window. Three at 0, 1 and 2
// minutes use it up until the first of them is more than ten minutes old.
TEST(StationLines, ReoccupationAtMostThreeTimesInTenMinutes) {
    StationLines lines;
    const int64_t minute = 60000;
    lines.Transaction('A', 0, FailureKind::OccupationLost);
    for (int64_t at : {0 * minute, 1 * minute, 2 * minute}) {
        ASSERT_TRUE(lines.MayReoccupy('A', at)) << at;
        lines.Reoccupied('A', at);
    }
    EXPECT_FALSE(lines.MayReoccupy('A', 3 * minute));
    EXPECT_FALSE(lines.MayReoccupy('A', 10 * minute - 1)) << "the first is not ten minutes old";
    EXPECT_TRUE(lines.MayReoccupy('B', 3 * minute)) << "per station";
    EXPECT_TRUE(lines.MayReoccupy('A', 10 * minute + 1));
    EXPECT_EQ(lines.Stations().at('A').reoccupations, 3u);
    // Reoccupied counts the attempt and resets the condition to Unknown until the next good read.
    EXPECT_EQ(lines.Stations().at('A').condition, StationCondition::Unknown)
        << "occupied anew, not yet read";
}

TEST(StationLines, MedianCycleOverTheLastMinute) {
    StationLines lines;
    int64_t now = 0;
    // A minute of 2 s cycles, then a minute of 500 ms ones: the older go.
    for (int i = 0; i < 31; ++i, now += 2000) {
        lines.Transaction('A', now, FailureKind::None);
        lines.PollEnded(now);
    }
    // 31 polls 2000 ms apart give 30 cycles of 2000 ms that fill exactly one minute.
    EXPECT_EQ(lines.Stations().at('A').medianCycleMs, 2000);
    // 200 polls at 500 ms span 100 s, so every 2000 ms cycle has left the one-minute window by the
    // end.
    for (int i = 0; i < 200; ++i, now += 500) {
        lines.Transaction('A', now, FailureKind::None);
        lines.PollEnded(now);
    }
    EXPECT_EQ(lines.Stations().at('A').medianCycleMs, 500);
    // A poll without a good read of the station is no cycle of it.
    lines.Transaction('A', now, FailureKind::NoAnswer);
    lines.PollEnded(now);
    // The 30 s since the last good read is at most one sample among about sixty 500 ms cycles
    // still inside the minute, so the median stays 500.
    lines.Transaction('A', now + 30000, FailureKind::None);
    lines.PollEnded(now + 30000);
    EXPECT_EQ(lines.Stations().at('A').medianCycleMs, 500);
}

} // namespace
} // namespace htpoll
