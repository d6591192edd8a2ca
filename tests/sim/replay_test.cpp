// The replay of a driver trace in-process: reading both forms of the trace,
// the plan drawn from it, and the player driven with explicit times against
// an output that records what it is handed.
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
    EXPECT_NE(text.find("OCCUPATION = NO\n"), std::string::npos) << text;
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
    EXPECT_EQ(plan.intFile, "IFG = 10\nOCCUPATION = NO\nA : 01 03\nB : 01 02\n");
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
