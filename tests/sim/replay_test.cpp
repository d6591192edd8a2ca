// The replay of a driver trace in-process: reading both forms of the trace,
// the plan drawn from it, and the player driven with explicit times against
// an output that records what it is handed.
#include "frames.h"
#include "output.h"
#include "replay/compare.h"
#include "replay/plan.h"
#include "replay/player.h"
#include "replay/sessions.h"
#include "replay/trace_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace htsim {
namespace {

TraceFile Read(const std::string &text, bool expectOk = true, std::string *error = nullptr) {
    std::FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "rb");
    TraceFile trace;
    std::string message;
    const bool ok = ReadTrace(in, trace, message);
    std::fclose(in);
    EXPECT_EQ(ok, expectOk) << message;
    if (error != nullptr) {
        *error = message;
    }
    return trace;
}

// A transaction: telegram, ACK, ENQ, EOT, ENQ, response, then a second
// attempt of a telegram after a time-out, with a purge of garbage.
const char kTrace[] =
    "2026-12-12T18:00:00.000Z +100.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht "
    "1.0.0\n"
    "2026-12-12T18:00:00.001Z +100.001000 pts/3 == attempt 1\n"
    "2026-12-12T18:00:00.011Z +100.011000 pts/3 -> <STX>001020000400A000010010A<CR>\n"
    "2026-12-12T18:00:00.012Z +100.012500 pts/3 <- <ACK><CR>\n"
    "2026-12-12T18:00:00.022Z +100.022600 pts/3 -> <ENQ>01<CR>\n"
    "2026-12-12T18:00:00.023Z +100.023000 pts/3 <- <EOT><CR>\n"
    "2026-12-12T18:00:00.033Z +100.033100 pts/3 -> <ENQ>01<CR>\n"
    "2026-12-12T18:00:00.034Z +100.034000 pts/3 <- <STX>0010200<3C>\n"
    "2026-12-12T18:00:00.084Z +100.084000 pts/3 <- 0040000007<CR> [time-out +100.334000]\n"
    "2026-12-12T18:00:00.334Z +100.334100 pts/3 -> <NAK>0FF<CR>\n"
    "2026-12-12T18:00:00.340Z +100.340000 pts/3 <- xy\n"
    "2026-12-12T18:00:00.344Z +100.344200 pts/3 == attempt 2\n"
    "2026-12-12T18:00:00.344Z +100.344300 pts/3 == purge 2 bytes\n"
    "2026-12-12T18:00:00.354Z +100.354400 pts/3 -> <STX>001020000400A000010010A<CR>\n"
    "2026-12-12T18:00:00.654Z +100.654500 pts/3 <- [time-out]\n";

TEST(ReplayTraceReader, ReadsEveryKindOfLineOfTheNewerForm) {
    const TraceFile trace = Read(kTrace);
    struct Expected {
        TraceEventKind kind;
        size_t line;
        Micros monotonic;
        const char *bytes;
    };
    const Expected expected[] = {
        {TraceEventKind::Open, 1, 100000000, ""},
        {TraceEventKind::Attempt, 2, 100001000, ""},
        {TraceEventKind::Driver, 3, 100011000,
         "\x02"
         "001020000400A000010010A\r"},
        {TraceEventKind::Controller, 4, 100012500, "\x06\r"},
        {TraceEventKind::Driver, 5, 100022600,
         "\x05"
         "01\r"},
        {TraceEventKind::Controller, 6, 100023000, "\x04\r"},
        {TraceEventKind::Driver, 7, 100033100,
         "\x05"
         "01\r"},
        {TraceEventKind::Controller, 8, 100034000,
         "\x02"
         "0010200<"},
        {TraceEventKind::Controller, 9, 100084000, "0040000007\r"},
        {TraceEventKind::TimeOut, 9, 100334000, ""},
        {TraceEventKind::Driver, 10, 100334100,
         "\x15"
         "0FF\r"},
        {TraceEventKind::Controller, 11, 100340000, "xy"},
        {TraceEventKind::Attempt, 12, 100344200, ""},
        {TraceEventKind::Purge, 13, 100344300, ""},
        {TraceEventKind::Driver, 14, 100354400,
         "\x02"
         "001020000400A000010010A\r"},
        {TraceEventKind::TimeOut, 15, 100654500, ""},
    };
    ASSERT_EQ(trace.events.size(), std::size(expected));
    for (size_t i = 0; i < trace.events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace.events[i].kind, expected[i].kind);
        EXPECT_EQ(trace.events[i].line, expected[i].line);
        EXPECT_EQ(trace.events[i].monotonic, expected[i].monotonic);
        EXPECT_EQ(trace.events[i].bytes, expected[i].bytes);
    }
    EXPECT_TRUE(trace.monotonic);
    EXPECT_EQ(trace.events[0].number, 19200);
    EXPECT_EQ(trace.events[0].format, "7E1");
    EXPECT_EQ(trace.events[0].timeoutMs, 300);
    EXPECT_EQ(trace.events[0].gapMs, 10);
    EXPECT_EQ(trace.events[12].number, 2);
    EXPECT_EQ(trace.events[13].number, 2);
}

TEST(ReplayTraceReader, ReadsTheOlderFormOnItsUtcStamps) {
    const TraceFile trace = Read("2026-12-12T18:04:05.123Z == open pts/3 19200 7E1 qorht 1.0.0\n"
                                 "2026-12-12T18:04:05.140Z -> <ENQ>01<CR>\n"
                                 "2026-12-12T18:04:06.175Z <- <EOT> [time-out]\n");
    ASSERT_EQ(trace.events.size(), 4u);
    EXPECT_FALSE(trace.monotonic);
    EXPECT_EQ(trace.events[0].timeoutMs, -1);
    EXPECT_EQ(Between(trace.events[1], trace.events[2]), 1035000);
    EXPECT_EQ(trace.events[2].bytes, "\x04");
    EXPECT_EQ(trace.events[3].kind, TraceEventKind::TimeOut);
}

TEST(ReplayTraceReader, RefusesWhatIsNoDriverTraceWithTheLineAndTheReason) {
    const std::pair<const char *, const char *> cases[] = {
        {"      12.500 ms in   <ENQ>01<CR>\n", "line 1: an htsim --trace log, not a driver trace"},
        {"\n2026-12-12T18:04:05.123Z -> <ENQ>01<CR>\nhello\n", "line 3: no UTC time stamp"},
        {"2026-12-12T18:04:05.123Z +12.5 pts/1 -> <ENQ>\n", "line 1: monotonic stamp \"+12.5\""},
        {"2026-12-12T18:04:05.123Z +12.500000 pts/1 => <ENQ>\n", "line 1: no direction"},
        {"2026-12-12T18:04:05.123Z <- <EOT> [time-out soon]\n", "line 1: time-out mark"},
        {"\n\n", "no line of a driver trace"},
        // An arrow with nothing after it: no event at all, once a crash.
        {"2026-12-13T02:07:32.134Z -> \n", "line 1: no bytes after the direction"},
        // Cut inside the time stamp, and inside a frame.
        {"2026-12-12T18:04:05.123Z -> <ENQ>01<CR>\n2026-12-12T18:0",
         "line 2: the trace ends inside a line (truncated?)"},
        {"2026-12-12T18:04:05.123Z -> <ENQ>01<CR>\n2026-12-12T18:04:05.124Z <- <STX>00",
         "line 2: the trace ends inside a line (truncated?)"},
        // Numbers beyond what the clock or the driver's fields hold.
        {"2026-12-12T18:04:05.123Z +9223372036855.000000 pts/1 -> <ENQ>01<CR>\n",
         "line 1: monotonic stamp \"+9223372036855.000000\""},
        {"2026-12-12T18:04:05.123Z +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg "
         "9223372036854775807 qorht 1\n",
         "line 1: ifg \"9223372036854775807\" not a number of milliseconds"},
        {"2026-12-12T18:04:05.123Z +1.000000 pts/1 == open pts/1 99999999999 7E1 qorht 1\n",
         "line 1: baud rate"},
        {"2026-12-12T18:04:05.123Z +1.000000 pts/1 == purge 99999999999999 bytes\n",
         "line 1: purge count"},
        // Monotonic time running backwards on one port; another port's
        // clock is its own line's business only when it runs forwards.
        {"2026-12-12T18:04:05.123Z +5.000000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:04:05.124Z +7.000000 pts/2 -> <ENQ>01<CR>\n"
         "2026-12-12T18:04:05.125Z +4.999999 pts/1 <- <EOT><CR>\n",
         "line 3: monotonic stamp runs backwards: 4.999999 s after 5.000000 s at line 1"},
        // An answer 29,000 years after its frame, and one later than a
        // 300 ms time-out and 10 ms gap allow.
        {"2026-12-12T18:04:05.123Z +1.000000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:04:05.124Z +915151392000.000000 pts/1 <- <EOT><CR>\n",
         "line 2: an answer 915151391999.000 s after the driver's line 1"},
        {"2026-12-12T18:04:05.123Z +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg 10 "
         "qorht 1\n"
         "2026-12-12T18:04:05.124Z +1.000000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:04:06.435Z +2.311000 pts/1 <- <EOT><CR>\n",
         "line 3: an answer 1.311 s after the driver's line 2, later than the open line's "
         "time-out and gap allow (1.310 s at most)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string error;
        Read(c.first, false, &error);
        EXPECT_NE(error.find(c.second), std::string::npos) << error;
    }
}

TEST(ReplayTraceReader, ACutTraceIsReadUpToItsLastWholeLineWhenAsked) {
    const std::string cut = std::string(kTrace).substr(0, std::string(kTrace).size() - 20);
    std::FILE *in = fmemopen(const_cast<char *>(cut.data()), cut.size(), "rb");
    TraceFile trace;
    std::string error;
    TraceReadOptions options;
    options.allowTruncated = true;
    ASSERT_TRUE(ReadTrace(in, trace, error, options)) << error;
    std::fclose(in);
    EXPECT_EQ(trace.truncatedLine, 15u);
    EXPECT_EQ(trace.events.back().line, 14u);
    EXPECT_EQ(BuildReplayPlan(trace).steps.size(), 5u);
}

// A 148-byte answer: "<STX>", 146 digits and "<CR>".
std::string LongAnswer() {
    return "<STX>" + std::string(146, '0') + "<CR>";
}

// The driver follows an answer that came over a while with "== last byte",
// stamped with its last byte's arrival: the answer's spread, with or
// without a time-out on its line. The line stands for an event of its own
// only where it follows no answer of its port.
TEST(ReplayTraceReader, TheLastByteLineGivesTheAnswerBeforeItItsSpread) {
    const std::string open =
        "2026-12-12T18:00:00.000Z +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg 10 "
        "qorht 1\n";
    const struct {
        const char *name;
        std::string lines;
        std::vector<TraceEventKind> kinds;
        Micros spread; // of the first answer
    } cases[] = {
        {"spread",
         "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- " +
             LongAnswer() +
             "\n"
             "2026-12-12T18:00:00.089Z +1.089000 pts/1 == last byte\n"
             "2026-12-12T18:00:00.099Z +1.099000 pts/1 -> <NAK>0FF<CR>\n",
         {TraceEventKind::Open, TraceEventKind::Driver, TraceEventKind::Controller,
          TraceEventKind::Driver},
         77000},
        {"cut by a time-out",
         "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- <STX>0010 [time-out +1.315000]\n"
         "2026-12-12T18:00:00.015Z +1.015000 pts/1 == last byte\n",
         {TraceEventKind::Open, TraceEventKind::Driver, TraceEventKind::Controller,
          TraceEventKind::TimeOut},
         3000},
        {"at once",
         "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- <EOT><CR>\n",
         {TraceEventKind::Open, TraceEventKind::Driver, TraceEventKind::Controller},
         0},
        {"after no answer",
         "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:00.011Z +1.011000 pts/1 == last byte\n"
         "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- <EOT><CR>\n",
         {TraceEventKind::Open, TraceEventKind::Driver, TraceEventKind::Other,
          TraceEventKind::Controller},
         0},
        {"after another port's answer",
         "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:00.011Z +1.011000 pts/2 <- <EOT><CR>\n"
         "2026-12-12T18:00:00.012Z +1.012000 pts/1 == last byte\n"
         "2026-12-12T18:00:00.013Z +1.013000 pts/1 <- <EOT><CR>\n",
         {TraceEventKind::Open, TraceEventKind::Driver, TraceEventKind::Controller,
          TraceEventKind::Other, TraceEventKind::Controller},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TraceFile trace = Read(open + c.lines);
        std::vector<TraceEventKind> kinds;
        const TraceEvent *answer = nullptr;
        for (const TraceEvent &event : trace.events) {
            kinds.push_back(event.kind);
            if (answer == nullptr && event.kind == TraceEventKind::Controller) {
                answer = &event;
            }
        }
        EXPECT_EQ(kinds, c.kinds);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->spread, c.spread);
    }
    // Each byte comes within the time-out (300 ms, and 10 ms of gap, and a
    // second) after the one before: two bytes cannot take 3 s.
    std::string error;
    Read(open + "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
                "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- <ACK><CR>\n"
                "2026-12-12T18:00:03.012Z +4.012000 pts/1 == last byte\n",
         false, &error);
    EXPECT_NE(
        error.find(
            "line 4: the last byte of the answer at line 3 3.000 s after its first, "
            "later than the open line's time-out and gap allow for 2 bytes (2.620 s at most)"),
        std::string::npos)
        << error;
}

// The driver's frame after a spread answer is timed from the answer's last
// byte; a purge that discards the end of a spread answer leaves each part
// the times its bytes came at.
TEST(ReplayPlan, ASpreadAnswerTimesWhatFollowsFromItsLastByte) {
    const ReplayPlan plan =
        BuildReplayPlan(Read("2026-12-12T18:00:00.000Z +1.000000 pts/1 == open pts/1 19200 7E1 "
                             "timeout 300 ifg 10 qorht 1\n"
                             "2026-12-12T18:00:00.000Z +1.000000 pts/1 == attempt 1\n"
                             "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
                             "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- <STX>0123456789\n"
                             "2026-12-12T18:00:00.022Z +1.022000 pts/1 == last byte\n"
                             "2026-12-12T18:00:00.031Z +1.031000 pts/1 -> <NAK>0FF<CR>\n"
                             "2026-12-12T18:00:00.041Z +1.041000 pts/1 == attempt 2\n"
                             "2026-12-12T18:00:00.041Z +1.041000 pts/1 == purge 4 bytes\n"
                             "2026-12-12T18:00:00.051Z +1.051000 pts/1 -> <ENQ>01<CR>\n"));
    ASSERT_EQ(plan.steps.size(), 3u);
    EXPECT_EQ(plan.steps[1].sinceLast, 9000); // from 1.022, not from 1.012
    const std::vector<ReplayAnswer> &answers = plan.steps[0].answers;
    // 11 bytes a millisecond apart: the last 4 (from byte 7, 7 ms in) were
    // discarded.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].bytes, "\x02"
                                "012345");
    EXPECT_EQ(answers[0].delay, 2000);
    EXPECT_EQ(answers[0].spread, 6000);
    EXPECT_FALSE(answers[0].purged);
    EXPECT_EQ(answers[1].bytes, "6789");
    EXPECT_EQ(answers[1].delay, 9000);
    EXPECT_EQ(answers[1].spread, 3000);
    EXPECT_TRUE(answers[1].purged);
}

// Compare of traces without a frame, or with one that ends before the
// other: the report names the last line, never the end of an empty list.
TEST(ReplayCompare, ATraceWithoutFramesIsComparedWithoutACrash) {
    char directory[] = "/tmp/replay_empty_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string a = std::string(directory) + "/a.trace";
    const std::string b = std::string(directory) + "/b.trace";
    const struct {
        const char *a;
        const char *b;
        int status;
    } cases[] = {
        {"2026-12-13T02:07:32.134Z -> \n", "2026-12-13T02:07:32.134Z -> <ENQ>01<CR>\n", 2},
        {"2026-12-13T02:07:32.134Z == open pts/1 19200 7E1 qorht 1\n",
         "2026-12-13T02:07:32.134Z -> <ENQ>01<CR>\n", 1},
    };
    for (const auto &c : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.a) + (swapped ? " second" : " first"));
            for (const auto &[path, text] :
                 {std::pair{a, swapped ? c.b : c.a}, std::pair{b, swapped ? c.a : c.b}}) {
                std::FILE *file = std::fopen(path.c_str(), "wb");
                ASSERT_NE(file, nullptr);
                std::fputs(text, file);
                std::fclose(file);
            }
            char *said = nullptr;
            size_t size = 0;
            std::FILE *out = open_memstream(&said, &size);
            EXPECT_EQ(CompareTraces(a, b, 20 * kMillisecond, out), c.status);
            std::fclose(out);
            std::free(said);
        }
    }
    std::remove(a.c_str());
    std::remove(b.c_str());
    rmdir(directory);
}

TEST(ReplayPlan, ExpectsTheDriverFramesAndTimesOnlyThoseWithinATransaction) {
    const ReplayPlan plan = BuildReplayPlan(Read(kTrace));
    ASSERT_EQ(plan.steps.size(), 5u);
    const struct {
        size_t line;
        bool timed;
        Micros sinceLast;
        bool afterEot;
        size_t answers;
    } expected[] = {
        {3, false, 0, false, 1},      // the first frame of a transaction: the host's pace
        {5, true, 10100, false, 1},   // ENQ after the ACK
        {7, true, 10100, true, 2},    // ENQ after an EOT; a response split by a pause
        {10, true, 250100, false, 1}, // NAK after the time-out
        {14, true, 14400, false, 0},  // attempt 2: within the transaction
    };
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.steps[i].line, expected[i].line);
        EXPECT_EQ(plan.steps[i].timed, expected[i].timed);
        EXPECT_EQ(plan.steps[i].sinceLast, expected[i].sinceLast);
        EXPECT_EQ(plan.steps[i].afterEot, expected[i].afterEot);
        EXPECT_EQ(plan.steps[i].answers.size(), expected[i].answers);
    }
    EXPECT_EQ(plan.steps[2].answers[1].delay, 50900);
    EXPECT_TRUE(plan.steps[3].answers[0].purged); // "xy", discarded by the purge
    EXPECT_EQ(plan.timeoutMs, 300);
    ASSERT_EQ(plan.stations.size(), 1u);
    EXPECT_EQ(plan.stations[0], (StationAddress{1, 2, -1}));
}

// A piece of garbage read ahead before the driver's NAK, then the purge
// before the next attempt: the purge's count goes back over the NAK to the
// piece, and over part of the line before it.
// A telegram the trace shows in two pieces is one frame, and its station is
// one of the recording's: a continued session answers that station's
// occupation before it.
TEST(ReplayPlan, ATelegramInPiecesNamesItsStation) {
    const ReplayPlan plan =
        BuildReplayPlan(Read("2026-12-12T18:00:00.000Z +1.000000 pts/3 == open pts/3 19200 7E1 "
                             "timeout 300 ifg 10 qorht 1.0.0 continued\n"
                             "2026-12-12T18:00:00.002Z +1.002000 pts/3 -> <STX>0010200004\n"
                             "2026-12-12T18:00:00.003Z +1.003000 pts/3 -> 00A000010010A<CR>\n"));
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].bytes, "\x02"
                                   "001020000400A000010010A\r");
    ASSERT_EQ(plan.stations.size(), 1u);
    EXPECT_EQ(plan.stations[0].loop, 1);
    EXPECT_EQ(plan.stations[0].unit, 2);
}

TEST(ReplayPlan, APurgeDiscardsTheLastBytesReadWhateverFrameTheyFollowed) {
    const TraceFile trace =
        Read("2026-12-12T18:00:00.000Z +1.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 "
             "qorht 1\n"
             "2026-12-12T18:00:00.000Z +1.000000 pts/3 == attempt 1\n"
             "2026-12-12T18:00:00.010Z +1.010000 pts/3 -> <ENQ>01<CR>\n"
             "2026-12-12T18:00:00.011Z +1.011000 pts/3 <- <STX>0010200<3C>\n"
             "2026-12-12T18:00:00.015Z +1.015000 pts/3 <- 40000007<CR>\n"
             "2026-12-12T18:00:00.020Z +1.020000 pts/3 -> <NAK>0FF<CR>\n"
             "2026-12-12T18:00:00.025Z +1.025000 pts/3 <- xy\n"
             "2026-12-12T18:00:00.030Z +1.030000 pts/3 == attempt 2\n"
             "2026-12-12T18:00:00.030Z +1.030000 pts/3 == purge 13 bytes\n"
             "2026-12-12T18:00:00.040Z +1.040000 pts/3 -> <ENQ>01<CR>\n");
    const ReplayPlan plan = BuildReplayPlan(trace);
    ASSERT_EQ(plan.steps.size(), 3u);
    const std::vector<ReplayAnswer> &first = plan.steps[0].answers;
    // 13 = "xy" + "40000007<CR>" (9) + the last 2 bytes of the line before.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].bytes, "\x02"
                              "001020");
    EXPECT_FALSE(first[0].purged);
    EXPECT_EQ(first[1].bytes, "0<");
    EXPECT_TRUE(first[1].purged);
    EXPECT_EQ(first[1].delay, first[0].delay);
    EXPECT_TRUE(first[2].purged);
    ASSERT_EQ(plan.steps[1].answers.size(), 1u);
    EXPECT_TRUE(plan.steps[1].answers[0].purged);
}

TEST(ReplayPlan, HostPlanNamesStationsGapTimeOutAndGates) {
    const std::string text = HostPlanText(Read(kTrace), BuildReplayPlan(Read(kTrace)));
    EXPECT_NE(text.find("IFG = 10\n"), std::string::npos) << text;
    // Its read (command 40) used read occupation, though the trace shows no
    // 1601: the host must use it as well.
    EXPECT_NE(text.find("OCCUPATION = YES\n"), std::string::npos) << text;
    EXPECT_NE(text.find("A : 01 02\n"), std::string::npos) << text;
    EXPECT_NE(text.find("htpoll --int replay.INT -p PORT -t 300 -b 19200 AWR00010\n"),
              std::string::npos)
        << text;
}

// Two ports in one file, three sessions of pts/3: the first addresses
// 01:03 alone, the second 01:02 and 01:03, the third nothing.
const char kSessions[] =
    "2026-12-12T18:00:00.000Z +1.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1\n"
    "2026-12-12T18:00:00.000Z +1.000000 pts/4 == open pts/4 9600 7E1 timeout 500 ifg 20 qorht 1\n"
    "2026-12-12T18:00:00.001Z +1.001000 pts/3 == attempt 1\n"
    "2026-12-12T18:00:00.002Z +1.002000 pts/3 -> <STX>001030000400A000010010B<CR>\n"
    "2026-12-12T18:00:00.003Z +1.003000 pts/4 -> <STX>001070000400A000010010F<CR>\n"
    "2026-12-12T18:00:01.000Z +2.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1\n"
    "2026-12-12T18:00:01.001Z +2.001000 pts/3 == attempt 1\n"
    "2026-12-12T18:00:01.002Z +2.002000 pts/3 -> <STX>001020000400A000020010A<CR>\n"
    "2026-12-12T18:00:01.003Z +2.003000 pts/3 == attempt 1\n"
    "2026-12-12T18:00:01.004Z +2.004000 pts/3 -> <STX>001030000400A000010010B<CR>\n"
    "2026-12-12T18:00:02.000Z +3.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1\n"
    "2026-12-12T18:00:02.010Z +3.010000 pts/3 -> <ENQ>01<CR>\n";

TEST(ReplaySessions, APortAndASessionAreKeptAloneAndPlannedWithStableLetters) {
    TraceFile trace = Read(kSessions);
    EXPECT_EQ(trace.ports, (std::vector<std::string>{"pts/3", "pts/4"}));
    std::string error;
    TraceFile other = trace;
    EXPECT_FALSE(KeepPort(other, "pts/9", error));
    EXPECT_NE(error.find("no line of port pts/9 in the trace; it holds pts/3, pts/4"),
              std::string::npos)
        << error;
    ASSERT_TRUE(KeepPort(trace, "pts/3", error)) << error;
    const std::vector<TraceFile> sessions = SplitSessions(trace);
    ASSERT_EQ(sessions.size(), 3u);
    const size_t firstLines[] = {1, 6, 11};
    for (size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(sessions[i].events.front().line, firstLines[i]);
        for (const TraceEvent &event : sessions[i].events) {
            EXPECT_EQ(event.port, "pts/3");
        }
    }
    TraceFile second = trace;
    ASSERT_TRUE(KeepSession(second, 2, error)) << error;
    EXPECT_EQ(BuildReplayPlan(second).steps.size(), 2u);
    EXPECT_FALSE(KeepSession(second, 4, error));
    EXPECT_NE(error.find("the trace has 1 session"), std::string::npos) << error;

    const HostPlan plan = PlanHostSessions(sessions, "/tmp/t.trace", "pts/3");
    EXPECT_EQ(plan.intFile, "IFG = 10\nOCCUPATION = YES\nA : 01 03\nB : 01 02\n");
    const char *const expected[] = {
        "# session 1 of 3 (trace line 1): htsim --replay TRACE --replay-port 'pts/3' "
        "--replay-session 1\nhtpoll --int replay.INT -p PORT -t 300 -b 19200 AWR00010\n",
        "# session 2 of 3 (trace line 6): htsim --replay TRACE --replay-port 'pts/3' "
        "--replay-session 2\nhtpoll --int replay.INT -p PORT -t 300 -b 19200 BWR00020 "
        "AWR00010\n",
        "# session 3 of 3 (trace line 11): htsim --replay TRACE --replay-port 'pts/3' "
        "--replay-session 3\n# (no telegram to send",
    };
    for (const char *session : expected) {
        EXPECT_NE(plan.text.find(session), std::string::npos) << session << "\n" << plan.text;
    }
    EXPECT_NE(plan.script.find("TRACE='/tmp/t.trace'"), std::string::npos) << plan.script;
    EXPECT_NE(plan.script.find("serve 3\nfinish 3\n"), std::string::npos) << plan.script;
}

// STX, `text`, its checksum, CR: a frame as the driver sends it.
std::string Framed(const std::string &text) {
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", Checksum(text));
    return "\x02" + text + checksum + "\r";
}

// The trace's form of a frame: <STX>, the text, the checksum, <CR>.
std::string Traced(const std::string &text) {
    const std::string frame = Framed(text);
    return "<STX>" + frame.substr(1, frame.size() - 2) + "<CR>";
}

// A rotated file: its open line continued, a read of 01:02, a read of 01:03,
// each a transaction of one attempt; `ending` follows.
std::string RotatedFile(bool continued, const std::string &ending = "", int second = 200) {
    const std::string stamp = "2026-12-12T18:00:00.000Z +";
    std::string text = stamp + std::to_string(second) +
                       ".000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0" +
                       (continued ? " continued" : "") + "\n";
    int ms = 0;
    auto line = [&](const std::string &rest) {
        char time[32];
        std::snprintf(time, sizeof time, "%d.%06d", second + ms / 1000, (ms % 1000) * 1000);
        text += stamp + time + " pts/3 " + rest + "\n";
        ms += 2;
    };
    for (const char *station : {"0102", "0103"}) {
        line("== attempt 1");
        line("-> " + Traced("0" + std::string(station) + "00004" + "00A00001001"));
        line("<- <ACK><CR>");
        line("-> <ENQ>01<CR>");
        line("<- " + Traced("0" + std::string(station) + "00000400001"));
    }
    std::string::size_type at = 0;
    for (std::string::size_type end; (end = ending.find('\n', at)) != std::string::npos;
         at = end + 1) {
        line(ending.substr(at, end - at));
    }
    return text;
}

TEST(ReplayRotatedFile, AContinuedOpenGoesOnWithTheSessionUnderWay) {
    const std::string middle = RotatedFile(true);
    // A file that the host began, then two of its rotated files, read as
    // one: one session, one open.
    const std::string whole =
        RotatedFile(false) + RotatedFile(true, "", 201) + RotatedFile(true, "", 202);
    TraceFile trace = Read(whole);
    ASSERT_EQ(trace.events.size(), 33u);
    EXPECT_FALSE(trace.events[0].continued);
    EXPECT_TRUE(trace.events[11].continued);
    EXPECT_EQ(trace.events[11].kind, TraceEventKind::Open);
    EXPECT_EQ(trace.events[11].timeoutMs, 300);
    EXPECT_EQ(SplitSessions(trace).size(), 1u);
    const ReplayPlan joined = BuildReplayPlan(trace);
    EXPECT_EQ(joined.opens, 1u);
    EXPECT_FALSE(joined.continued);
    for (const ReplayStep &step : joined.steps) {
        EXPECT_FALSE(step.afterOpen) << step.line;
    }
    // The rotated file alone continues a session, which a reopen ends.
    const ReplayPlan alone = BuildReplayPlan(Read(middle));
    EXPECT_TRUE(alone.continued);
    EXPECT_EQ(alone.opens, 0u);
    EXPECT_EQ(alone.baud, 19200);
    EXPECT_EQ(SplitSessions(Read(middle + RotatedFile(false, "", 201))).size(), 2u);
}

TEST(ReplayRotatedFile, TheHostPlanOccupiesAsTheTelegramsSayAndNotesTheContinuedSession) {
    // Begun at the second attempt of a read: the host sends it all the same.
    const std::string file = RotatedFile(true);
    const std::string atSecondAttempt =
        file.substr(0, file.find("== attempt 1")) + "== attempt 2" +
        file.substr(file.find("== attempt 1") + std::string("== attempt 1").size());
    const TraceFile trace = Read(atSecondAttempt);
    const HostPlan plan = PlanHostSessions(SplitSessions(trace), "/tmp/t.trace", "");
    EXPECT_EQ(plan.intFile, "IFG = 10\nOCCUPATION = YES\nA : 01 02\nB : 01 03\n");
    EXPECT_NE(plan.text.find("htpoll --int replay.INT -p PORT -t 300 -b 19200 AWR00010 BWR00010\n"),
              std::string::npos)
        << plan.text;
    EXPECT_NE(plan.text.find("# the session began in an earlier file of the rotated trace"),
              std::string::npos)
        << plan.text;
    // Reads without occupation (A0) ask for a host without it.
    std::string without = RotatedFile(true);
    for (std::string::size_type at; (at = without.find("000040")) != std::string::npos;) {
        without.replace(at, 6, "0000A0");
    }
    EXPECT_NE(HostPlanText(Read(without), BuildReplayPlan(Read(without))).find("OCCUPATION = NO\n"),
              std::string::npos);
}

// A rotated file ends the host's session: the releases come in the order of
// the original host's letters, which the plan's letters follow; a station
// released without a read of its own is occupied by a WarmStart; a station
// whose occupation the file ends in is noted.
TEST(ReplayRotatedFile, TheHostPlanLettersStationsInTheOrderOfTheirReleases) {
    auto release = [](const std::string &station) {
        return "== attempt 1\n-> " + Traced("0" + station + "00001600") +
               "\n<- <ACK><CR>\n-> <ENQ>01<CR>\n<- " + Traced("0" + station + "0000016") + "\n";
    };
    std::string file = RotatedFile(true, release("0103") + release("0102"));
    EXPECT_EQ(PlanHostSessions({Read(file)}, "/tmp/t.trace", "").intFile,
              "IFG = 10\nOCCUPATION = YES\nA : 01 03\nB : 01 02\n");
    // Without the read of 01:02.
    const size_t first = file.find("== attempt 1");
    const size_t second = file.find("== attempt 1", first + 1);
    file.erase(file.rfind('\n', first) + 1, file.rfind('\n', second) - file.rfind('\n', first));
    const HostPlan plan = PlanHostSessions({Read(file)}, "/tmp/t.trace", "");
    EXPECT_NE(plan.text.find("htpoll --int replay.INT -p PORT -t 300 -b 19200 --warm-start B "
                             "AWR00010\n"),
              std::string::npos)
        << file << plan.text;
    const std::string occupying =
        RotatedFile(true, "== attempt 1\n-> " + Traced("00501040000" + std::string("1701")) +
                              "\n<- [time-out]\n");
    EXPECT_NE(PlanHostSessions({Read(occupying)}, "/tmp/t.trace", "")
                  .text.find("# station C is occupied or released here but neither read nor "
                             "written"),
              std::string::npos);
    // A file that holds nothing but an occupation: a WarmStart of its own.
    const std::string onlyOccupying =
        "2026-12-12T18:00:00.000Z +1.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 "
        "qorht 1.0.0\n"
        "2026-12-12T18:00:00.001Z +1.001000 pts/3 == attempt 1\n"
        "2026-12-12T18:00:00.002Z +1.002000 pts/3 -> " +
        Traced("0010200001701") + "\n2026-12-12T18:00:00.102Z +1.102000 pts/3 <- [time-out]\n";
    EXPECT_NE(PlanHostSessions({Read(onlyOccupying)}, "/tmp/t.trace", "")
                  .text.find("htpoll --int replay.INT -p PORT -t 300 -b 19200 --warm-start A\n"),
              std::string::npos);
}

// What the player hands to the line, with the time it was handed.
class RecordingOutput : public Output {
public:
    void Enqueue(Chunk chunk) override { sent.push_back(chunk.bytes); }
    void CancelHeld() override {}
    std::vector<std::string> sent;
};

class ReplayPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        report_ = open_memstream(&reportText_, &reportSize_);
        plan_ = BuildReplayPlan(Read(kTrace));
    }
    void TearDown() override {
        std::fclose(report_);
        std::free(reportText_);
    }
    std::string Report() {
        std::fflush(report_);
        return std::string(reportText_, reportSize_);
    }
    ReplayPlayer Player(ReplaySettings settings = {}) {
        return ReplayPlayer(plan_, settings, output_, report_,
                            [this](const std::string &bytes, Micros, bool live) {
                                (live ? fallback_ : followed_).push_back(bytes);
                            });
    }
    ReplayPlan plan_;
    RecordingOutput output_;
    std::vector<std::string> fallback_; // answered by the simulation
    std::vector<std::string> followed_; // matched, followed without answering
    std::FILE *report_ = nullptr;
    char *reportText_ = nullptr;
    size_t reportSize_ = 0;
};

TEST_F(ReplayPlayerTest, AnswersEachFrameAtItsRecordedDelays) {
    ReplayPlayer player = Player();
    player.Start(0);
    const Micros t0 = 5'000'000; // the host's own pace: untimed
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         t0);
    player.SendDue(t0 + 1400);
    EXPECT_TRUE(output_.sent.empty());
    player.SendDue(t0 + 1500);
    ASSERT_EQ(output_.sent, (std::vector<std::string>{"\x06\r"}));
    player.OnDriverFrame("\x05"
                         "01\r",
                         t0 + 1500 + 10100);
    player.SendDue(t0 + 30000);
    player.OnDriverFrame("\x05"
                         "01\r",
                         t0 + 11600 + 400 + 10100);
    const Micros enq = t0 + 22100;
    EXPECT_EQ(player.NextDue(), enq + 900);
    player.SendDue(enq + 900);
    player.SendDue(enq + 50900);
    EXPECT_EQ(output_.sent.back(), "0040000007\r");
    EXPECT_EQ(output_.sent[output_.sent.size() - 2], "\x02"
                                                     "0010200<");
    EXPECT_FALSE(player.Diverged());
    EXPECT_EQ(player.Matched(), 3u);
    EXPECT_EQ(player.FramesLeft(), 2u);
}

TEST_F(ReplayPlayerTest, AnotherFrameIsReportedWithItsTraceLineBothDecoded) {
    ReplayPlayer player = Player();
    player.OnDriverFrame("\x02"
                         "001020000400A000011010B\r",
                         1000);
    EXPECT_TRUE(player.Diverged());
    const std::string report = Report();
    EXPECT_NE(report.find("divergence at trace line 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("expected -> telegram loop 01 unit 02, read WR address 000010 count 1"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("received -> telegram loop 01 unit 02, read WR address 000011 count 1"),
              std::string::npos)
        << report;
    EXPECT_TRUE(output_.sent.empty());
}

TEST_F(ReplayPlayerTest, AFrameOffItsTimeIsATimingDifferenceFatalOnlyWhenStrict) {
    const struct {
        Micros late;
        bool strict;
        bool diverges;
        size_t differences;
    } cases[] = {{19000, true, false, 0}, {-19000, true, false, 0}, {21000, true, true, 1},
                 {60000, true, true, 1},  {60000, false, false, 1}, {-22000, false, false, 1},
                 {19000, false, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.late << (c.strict ? " strict" : ""));
        output_.sent.clear();
        ReplaySettings settings;
        settings.strictTiming = c.strict;
        ReplayPlayer player = Player(settings);
        player.OnDriverFrame("\x02"
                             "001020000400A000010010A\r",
                             0);
        player.SendDue(1500);
        player.OnDriverFrame("\x05"
                             "01\r",
                             1500 + 10100 + c.late);
        EXPECT_EQ(player.Diverged(), c.diverges);
        EXPECT_EQ(player.TimingDifferences(), c.differences);
        // Not strict, the replay goes on: the ENQ's answer is due.
        EXPECT_EQ(player.NextDue().has_value(), !c.diverges);
    }
    EXPECT_NE(Report().find("timing divergence at trace line 5: -> ENQ came 70.1 ms after the "
                            "line before it, recorded 10.1 ms (late by 60.0 ms"),
              std::string::npos)
        << Report();
    EXPECT_NE(Report().find("timing difference at trace line 5: -> ENQ came 70.1 ms after the "
                            "line before it, recorded 10.1 ms (late by 60.0 ms"),
              std::string::npos)
        << Report();
}

// htsim itself late: the answer was due at 1.5 ms and went out at 81.6 ms.
// The driver's next frame is on time after the answer it got, and that is
// what counts, not the time htsim meant to send it.
TEST_F(ReplayPlayerTest, LatenessCountsFromWhenTheAnswerWasWritten) {
    ReplaySettings settings;
    settings.strictTiming = true;
    ReplayPlayer player = Player(settings);
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         0);
    const Micros written = 81600;
    player.SendDue(written);
    ASSERT_EQ(output_.sent, (std::vector<std::string>{"\x06\r"}));
    player.OnDriverFrame("\x05"
                         "01\r",
                         written + 10100);
    EXPECT_FALSE(player.Diverged()) << Report();
    EXPECT_EQ(player.TimingDifferences(), 0u);
    EXPECT_NE(player.Summary().find("0 timing differences, worst 0.0 ms off"), std::string::npos)
        << player.Summary();
}

TEST_F(ReplayPlayerTest, APollGiveUpMovedByTheDeadlineIsNamed) {
    ReplayPlayer player = Player();
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         0);
    player.SendDue(1500);
    player.OnDriverFrame("\x05"
                         "01\r",
                         11600);
    player.SendDue(12000);
    player.OnDriverFrame("\x15"
                         "0FF\r",
                         22100); // after the EOT the driver gave up
    EXPECT_NE(Report().find("divergence at trace line 7: a poll give-up moved by the "
                            "whole-second polling deadline"),
              std::string::npos)
        << Report();
}

TEST_F(ReplayPlayerTest, AfterADivergenceItAnswersFromMemoryWhenToldTo) {
    ReplaySettings settings;
    settings.keepGoing = true;
    ReplayPlayer player = Player(settings);
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         0);
    EXPECT_EQ(followed_, (std::vector<std::string>{"\x02"
                                                   "001020000400A000010010A\r"}));
    EXPECT_TRUE(fallback_.empty());
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         1000);
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         1000);
    // Where an ENQ was recorded, a telegram again: from here on live.
    EXPECT_EQ(fallback_, (std::vector<std::string>{"\x02"
                                                   "001020000400A000010010A\r",
                                                   "\x02"
                                                   "001020000400A000010010A\r"}));
    EXPECT_EQ(followed_.size(), 1u);
    EXPECT_NE(Report().find("answering from memory from here on"), std::string::npos);
}

// Each byte at the first step at or after its share of the spread, the last
// at the spread's end; a step is the recorded time from byte to byte, within
// 100 us and 2 ms.
TEST(ReplayAnswerPieces, EachByteGoesAtTheFirstStepAfterItCame) {
    const struct {
        size_t bytes;
        Micros spread;
        std::vector<AnswerPiece> pieces;
    } cases[] = {
        {1, 0, {{0, 1, 0}}},
        {6, 0, {{0, 6, 0}}},              // came at once: one piece, as before
        {1, 500, {{0, 1, 0}}},            // one byte has no spread to share
        {3, 10, {{0, 1, 0}, {1, 2, 10}}}, // 5 us apart: a step of 100 us
        {4, 9000, {{0, 1, 0}, {1, 1, 4000}, {2, 1, 6000}, {3, 1, 9000}}}, // 3 ms: 2 ms steps
        {5, 2000, {{0, 1, 0}, {1, 1, 500}, {2, 1, 1000}, {3, 1, 1500}, {4, 1, 2000}}},
        // 75 us apart, 100 us steps: two bytes share the step of 300 us.
        {7, 450, {{0, 1, 0}, {1, 1, 100}, {2, 1, 200}, {3, 2, 300}, {5, 1, 400}, {6, 1, 450}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes over " << c.spread << " us");
        EXPECT_EQ(AnswerPieces(c.bytes, c.spread), c.pieces);
    }
    // A paced 19200-baud answer: a byte a piece, none before it came nor a
    // step after, the last at the end.
    const std::vector<AnswerPiece> paced = AnswerPieces(148, 77000);
    ASSERT_EQ(paced.size(), 148u);
    for (size_t i = 0; i < paced.size(); ++i) {
        const Micros came = ByteArrival(77000, 148, i);
        EXPECT_EQ(paced[i].from, i);
        EXPECT_GE(paced[i].at, came);
        EXPECT_LT(paced[i].at, came + 77000 / 147);
    }
    EXPECT_EQ(paced.back().at, 77000);
}

// An answer that came over 120 ms goes out in pieces at their recorded
// times, each counted from when the answer's first piece was written; the
// driver's next frame, 10 ms after the last byte as recorded, is on time.
// (A 148-byte answer at 19200 baud takes 77 ms: this one came slower than
// the open line's speed says, as through a converter.)
TEST_F(ReplayPlayerTest, ASpreadAnswerGoesOutAsItCameAndIsTimedFromItsLastByte) {
    plan_ = BuildReplayPlan(
        Read("2026-12-12T18:00:00.000Z +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg "
             "10 qorht 1\n"
             "2026-12-12T18:00:00.000Z +1.000000 pts/1 == attempt 1\n"
             "2026-12-12T18:00:00.010Z +1.010000 pts/1 -> <ENQ>01<CR>\n"
             "2026-12-12T18:00:00.012Z +1.012000 pts/1 <- " +
             LongAnswer() +
             "\n"
             "2026-12-12T18:00:00.132Z +1.132000 pts/1 == last byte\n"
             "2026-12-12T18:00:00.142Z +1.142000 pts/1 -> <NAK>0FF<CR>\n"));
    ReplaySettings settings;
    settings.strictTiming = true;
    ReplayPlayer player = Player(settings);
    auto sentBytes = [this]() {
        size_t count = 0;
        for (const std::string &piece : output_.sent) {
            count += piece.size();
        }
        return count;
    };
    player.OnDriverFrame("\x05"
                         "01\r",
                         0);
    // Written 5 ms late: the pieces after it count from then.
    const Micros first = 2000 + 5000;
    player.SendDue(first);
    EXPECT_EQ(sentBytes(), 1u);
    // 120 ms over 147 gaps: a byte each 816.3 us, written at the next step
    // of 816 us; byte N (from 1) at (N + 1) steps, so 73 bytes by 60 ms.
    player.SendDue(first + 60000);
    EXPECT_EQ(sentBytes(), 73u);
    EXPECT_EQ(player.NextDue(), first + 74 * 816);
    player.SendDue(first + 119999);
    EXPECT_EQ(sentBytes(), 147u);
    EXPECT_EQ(player.NextDue(), first + 120000);
    player.SendDue(first + 120000);
    EXPECT_EQ(sentBytes(), 148u);
    std::string answer;
    for (const std::string &piece : output_.sent) {
        answer += piece;
    }
    EXPECT_EQ(answer, "\x02" + std::string(146, '0') + "\r");
    player.OnDriverFrame("\x15"
                         "0FF\r",
                         first + 120000 + 10000);
    EXPECT_FALSE(player.Diverged()) << Report();
    EXPECT_EQ(player.TimingDifferences(), 0u);
}

// A fresh host replaying one rotated file occupies each station before its
// first transaction (forced release, read occupation) and releases them at
// its end; where the file's session lies beyond it, those frames are
// answered from memory, anywhere else they diverge.
TEST(ReplayRotatedFile, FramesOutsideTheRecordingAreAnsweredOnlyWhereTheSessionLiesBeyondIt) {
    const std::string enq = "\x05"
                            "01\r";
    const std::string readA = Framed("001020000400A00001001");
    const std::string readB = Framed("001030000400A00001001");
    auto task = [](const char *station, const char *body) {
        return Framed("0" + std::string(station) + "0000" + body);
    };
    const std::vector<std::string> recorded{readA, enq, readB, enq};
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> occupyA{task("0102", "1701"), enq, task("0102", "1601"), enq};
    const std::vector<std::string> occupyB{task("0103", "1701"), enq, task("0103", "1601"), enq};
    const std::vector<std::string> releases{task("0102", "1600"), enq, task("0103", "1600"), enq};
    auto release = [](const std::string &station) {
        return "== attempt 1\n-> " + Traced("0" + station + "00001600") +
               "\n<- <ACK><CR>\n-> <ENQ>01<CR>\n<- " + Traced("0" + station + "0000016") + "\n";
    };
    const std::string releaseA = release("0102");
    const std::string releaseB = release("0103");
    const std::string retriedA = "== attempt 1\n-> " + Traced("001020000400A00001001") +
                                 "\n<- [time-out]\n== attempt 2\n-> " +
                                 Traced("001020000400A00001001") + "\n<- [time-out]\n";
    struct Case {
        const char *name;
        bool continued;
        std::string ending; // of the recording
        std::vector<std::string> host;
        bool diverges;
        size_t unrecorded;
    };
    const Case cases[] = {
        {"each station occupied before its first frame, released after the end", true, "",
         join(join(join(join(occupyA, {readA, enq}), occupyB), {readB, enq}), releases), false, 12},
        {"occupied at once, the round finished after the end", true, "",
         join(join(occupyA, occupyB), join(recorded, {readB, enq})), false, 10},
        {"a file the host began: no occupation from memory", false, "", join(occupyA, recorded),
         true, 0},
        {"a station the file has shown", true, "", {readA, enq, task("0102", "1701")}, true, 0},
        {"a station the file never addresses", true, "", {task("0109", "1701")}, true, 0},
        {"another telegram before the first frame", true, "", {readB}, true, 0},
        {"a telegram of no gate of the round after the end", true, "",
         join(recorded, {Framed("001020000400A00002001")}), true, 0},
        {"a round's telegrams with every attempt after the end", true, "",
         join(recorded, std::vector<std::string>(24, readA)), false, 24},
        {"a round the recording cut during a retry", true, retriedA,
         join(join(recorded, {readA, readA}), {readA, enq, readB, enq}), false, 4},
        {"more than a round's attempts after the end", true, "",
         join(recorded, std::vector<std::string>(25, readA)), true, 0},
        {"a station released twice", true, "",
         join(recorded, {task("0102", "1600"), enq, task("0102", "1600")}), true, 0},
        {"a recording that released a station", true, releaseB,
         join(recorded, {task("0103", "1600"), enq, task("0102", "1600"), enq}), false, 2},
        {"a recording that released it, released again", true, releaseA + releaseB,
         join(recorded,
              {task("0102", "1600"), enq, task("0103", "1600"), enq, task("0102", "1600")}),
         true, 0},
        {"a recording that stops inside its release: the further attempts", true, releaseB,
         join(recorded, {task("0103", "1600"), enq, task("0103", "1600"), enq}), false, 2},
        {"a recording that ended with a release: no retry", true, releaseB,
         join(recorded, {task("0103", "1600"), enq, readB}), true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReplayPlan plan = BuildReplayPlan(Read(RotatedFile(c.continued, c.ending)));
        RecordingOutput output;
        std::vector<std::string> live;
        char *text = nullptr;
        size_t size = 0;
        std::FILE *report = open_memstream(&text, &size);
        ReplayPlayer player(plan, ReplaySettings{}, output, report,
                            [&live](const std::string &bytes, Micros, bool answers) {
                                if (answers) {
                                    live.push_back(bytes);
                                }
                            });
        Micros now = 1'000'000;
        player.Start(now);
        for (const std::string &frame : c.host) {
            player.OnDriverFrame(frame, now);
            now += 100'000;
            player.SendDue(now);
        }
        std::fclose(report);
        const std::string said(text, size);
        std::free(text);
        EXPECT_EQ(player.Diverged(), c.diverges) << said;
        if (!c.diverges) {
            EXPECT_EQ(player.FramesLeft(), 0u) << said;
            EXPECT_EQ(player.Unrecorded(), c.unrecorded) << said;
            EXPECT_EQ(live.size(), c.unrecorded);
            EXPECT_NE(player.Summary().find(std::to_string(c.unrecorded) +
                                            " frames of the host outside the recording answered "
                                            "from memory"),
                      std::string::npos)
                << player.Summary();
        }
    }
}

TEST_F(ReplayPlayerTest, ReplaySpeedScalesOnlyTheAnswerDelays) {
    ReplaySettings settings;
    settings.speed = 2.0;
    ReplayPlayer player = Player(settings);
    player.OnDriverFrame("\x02"
                         "001020000400A000010010A\r",
                         0);
    EXPECT_EQ(player.NextDue(), 750);
    player.SendDue(750);
    // Far off the recorded timing, yet not compared at another speed.
    player.OnDriverFrame("\x05"
                         "01\r",
                         500000);
    EXPECT_FALSE(player.Diverged());
    EXPECT_NE(player.Summary().find("scaled by the replay speed"), std::string::npos);
}

// The edges of a purge, as a paced recording under faults has them: the
// end of a refusal and garbage read in one go (the garbage purged as read
// ahead), garbage that came after the driver had begun its next attempt
// (purged unread), and an answer that came after the purge, which the next
// attempt read. Each must reach the driver on the side of the purge where
// the recording has it, however quickly the driver purges.
const char kPurgeEdges[] =
    "2026-12-12T18:00:00.000Z +1.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1\n"
    "2026-12-12T18:00:00.000Z +1.000000 pts/3 == attempt 1\n"
    "2026-12-12T18:00:00.010Z +1.010000 pts/3 -> <ENQ>01<CR>\n"
    "2026-12-12T18:00:00.016Z +1.016000 pts/3 <- <NAK>0\n"
    "2026-12-12T18:00:00.027Z +1.027000 pts/3 <- 3<CR>\n"
    "2026-12-12T18:00:00.027Z +1.027000 pts/3 <- oL<CR>\n"
    "2026-12-12T18:00:00.027Z +1.027100 pts/3 == attempt 2\n"
    "2026-12-12T18:00:00.027Z +1.027200 pts/3 <- CB\n"
    "2026-12-12T18:00:00.027Z +1.027300 pts/3 == purge 5 bytes\n"
    "2026-12-12T18:00:00.027Z +1.027800 pts/3 <- 007<CR>\n"
    "2026-12-12T18:00:00.037Z +1.037000 pts/3 -> <ENQ>01<CR>\n"
    "2026-12-12T18:00:00.040Z +1.040000 pts/3 <- <EOT><CR>\n";

TEST(ReplayPlan, AnswersAreMarkedBySideOfThePurgeAndOfTheNextAttempt) {
    const ReplayPlan plan = BuildReplayPlan(Read(kPurgeEdges));
    ASSERT_EQ(plan.steps.size(), 2u);
    const struct {
        size_t line;
        bool purged;
        bool afterAttempt;
    } expected[] = {
        {4, false, false}, {5, false, false}, {6, true, false}, {8, true, true}, {10, false, true}};
    const std::vector<ReplayAnswer> &answers = plan.steps[0].answers;
    ASSERT_EQ(answers.size(), std::size(expected));
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i].line);
        EXPECT_EQ(answers[i].line, expected[i].line);
        EXPECT_EQ(answers[i].purged, expected[i].purged);
        EXPECT_EQ(answers[i].afterAttempt, expected[i].afterAttempt);
    }
    ASSERT_EQ(plan.steps[1].answers.size(), 1u);
    EXPECT_FALSE(plan.steps[1].answers[0].afterAttempt);
}

TEST_F(ReplayPlayerTest, EachAnswerReachesTheDriverOnItsSideOfThePurge) {
    plan_ = BuildReplayPlan(Read(kPurgeEdges));
    ReplayPlayer player = Player();
    const Micros t0 = 1'000'000;
    player.OnDriverFrame("\x05"
                         "01\r",
                         t0);
    player.SendDue(t0 + 6000);
    // Recorded at one moment: one write, the garbage behind the frame's CR.
    player.SendDue(t0 + 17000);
    // Long after: neither the garbage purged unread nor the answer that the
    // next attempt read goes out before that attempt's frame.
    player.SendDue(t0 + 10'000'000);
    EXPECT_EQ(output_.sent, (std::vector<std::string>{"\x15"
                                                      "0",
                                                      "3\roL\r"}));
    EXPECT_EQ(player.NextDue(), std::nullopt);
    EXPECT_NE(Report().find("trace line 8 not sent"), std::string::npos) << Report();
    EXPECT_FALSE(player.Done());
    const Micros next = t0 + 10'000'000 + 27000;
    player.OnDriverFrame("\x05"
                         "01\r",
                         next);
    player.SendDue(next + 3000);
    EXPECT_EQ(output_.sent, (std::vector<std::string>{"\x15"
                                                      "0",
                                                      "3\roL\r", "007\r", "\x04\r"}));
    EXPECT_TRUE(player.Done());
    EXPECT_FALSE(player.Diverged());
}

} // namespace
} // namespace htsim

namespace htsim {
namespace {

// Two traces compared frame for frame: equal ones, a frame split elsewhere,
// a changed byte, an answer later than the tolerance, a missing frame.
TEST(ReplayCompare, FramesByDirectionAndBytesAndAnswerDelays) {
    const std::string original = "2026-12-12T18:00:00.000Z +1.000000 pts/1 -> <ENQ>01<CR>\n"
                                 "2026-12-12T18:00:00.001Z +1.001000 pts/1 <- <STX>00<CR>\n"
                                 "2026-12-12T18:00:00.011Z +1.011000 pts/1 -> <NAK>0FF<CR>\n";
    struct Case {
        const char *name;
        std::string replayed;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"equal", original, 0, "3 frames match"},
        {"split",
         "2026-12-12T18:00:01.000Z +9.000000 pts/2 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:01.001Z +9.001500 pts/2 <- <STX>0\n"
         "2026-12-12T18:00:01.003Z +9.003000 pts/2 <- 0<CR>\n"
         "2026-12-12T18:00:01.011Z +9.011000 pts/2 -> <NAK>0FF<CR>\n",
         0, "1 answer delays: replayed minus recorded mean +0.500 ms"},
        {"byte",
         "2026-12-12T18:00:01.000Z +9.000000 pts/2 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:01.001Z +9.001000 pts/2 <- <STX>01<CR>\n",
         1, "frame 2 differs (line 2 of"},
        {"late",
         "2026-12-12T18:00:01.000Z +9.000000 pts/2 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:01.031Z +9.031000 pts/2 <- <STX>00<CR>\n"
         "2026-12-12T18:00:01.041Z +9.041000 pts/2 -> <NAK>0FF<CR>\n",
         3, "1 beyond 20.0 ms"},
        {"short",
         "2026-12-12T18:00:01.000Z +9.000000 pts/2 -> <ENQ>01<CR>\n"
         "2026-12-12T18:00:01.001Z +9.001000 pts/2 <- <STX>00<CR>\n",
         1, "replayed (ends)"},
    };
    char directory[] = "/tmp/replay_compare_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string a = std::string(directory) + "/a.trace";
    const std::string b = std::string(directory) + "/b.trace";
    auto write = [](const std::string &path, const std::string &text) {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    };
    write(a, original);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(b, c.replayed);
        char *text = nullptr;
        size_t size = 0;
        std::FILE *out = open_memstream(&text, &size);
        EXPECT_EQ(CompareTraces(a, b, 20 * kMillisecond, out), c.status);
        std::fclose(out);
        const std::string said(text, size);
        std::free(text);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    std::remove(a.c_str());
    std::remove(b.c_str());
    rmdir(directory);
}

} // namespace
} // namespace htsim
