// htpoll, the driver and htsim end to end: every htpoll run is a whole host
// session (ColdStart to EndQor) against one simulator that keeps its memory
// between runs, so a value written by one run is read back by the next.
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sstream>
#include <string>
#include <vector>

using tool_tests::BackgroundProcess;
using tool_tests::Lines;
using tool_tests::ProcessResult;
using tool_tests::RunProcess;
using tool_tests::TempDir;

namespace {

const char kIntFile[] = "* two stations, B behind an office\n"
                        "A : 01 02\n"
                        "B : 01 03 05\n"
                        "C : 02 09\n"; // no controller answers for C

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) {
        fields.push_back(field);
    }
    return fields;
}

class HtpollWithSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        dir_.Write("QORHT.INT", kIntFile);
        std::string port;
        ASSERT_TRUE(simulator_.Start(
            {HTSIM_PATH, "--station", "01:02", "--station", "01:03:05", "--stdin-eof-exits"}, 10000,
            port))
            << "htsim printed no port";
        ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
        port_ = port;
    }

    void TearDown() override { EXPECT_EQ(simulator_.Stop(), 0) << "htsim exit status"; }

    ProcessResult Htpoll(std::vector<std::string> args) {
        args.insert(args.begin(), {HTPOLL_PATH, "-p", port_});
        return RunProcess(args, dir_.Path(), 60000);
    }

    // Reads with --format csv and returns the value column, one per element.
    std::vector<std::string> ReadBack(const std::string &gate, int count) {
        std::vector<std::string> args = {"--format", "csv"};
        if (count > 0) {
            args.insert(args.end(), {"-c", std::to_string(count)});
        }
        args.push_back(gate);
        ProcessResult result = Htpoll(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> values;
        std::vector<std::string> lines = Lines(result.out);
        for (size_t i = 1; i < lines.size(); ++i) { // after the header
            std::vector<std::string> fields = Fields(lines[i]);
            if (fields.size() >= 8 && fields[2] == "read" && fields[6] == "0") {
                values.push_back(fields[4]);
            }
        }
        return values;
    }

    TempDir dir_;
    BackgroundProcess simulator_;
    std::string port_;
};

TEST_F(HtpollWithSimulator, WriteThenReadBackAWord) {
    ProcessResult write = Htpoll({"AWR00010", "0x1234"});
    ASSERT_EQ(write.exitCode, 0) << write.err;
    EXPECT_NE(write.out.find("AWR00010"), std::string::npos) << write.out;
    EXPECT_NE(write.out.find("written"), std::string::npos) << write.out;

    ProcessResult read = Htpoll({"AWR00010"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    std::vector<std::string> lines = Lines(read.out);
    ASSERT_EQ(lines.size(), 1u) << read.out;
    std::stringstream line(lines[0]);
    std::string gate, decimal, hex;
    line >> gate >> decimal >> hex;
    EXPECT_EQ(gate, "AWR00010");
    EXPECT_EQ(decimal, "4660");
    EXPECT_EQ(hex, "0x1234");
    EXPECT_NE(read.err.find("htpoll: 1 transactions, 0 failed"), std::string::npos) << read.err;
}

// A gap that would have wrapped is refused by the driver and the one before
// stays; a long one is shown before the first transaction.
TEST_F(HtpollWithSimulator, TheGapInUseIsShownWhenItIsLong) {
    dir_.Write("QORHT.INT", "IFG = 20\nIFG = -1\nA : 01 02\n");
    ProcessResult wrapped = Htpoll({"AWR00010"});
    EXPECT_EQ(wrapped.exitCode, 0) << wrapped.err;
    EXPECT_NE(wrapped.err.find("32: QORHT> ReadIntFile() illegal line 2 in 'QORHT.INT'"),
              std::string::npos)
        << wrapped.err;
    EXPECT_EQ(wrapped.err.find("htpoll: IFG"), std::string::npos) << wrapped.err;

    dir_.Write("QORHT.INT", "IFG = 1001\nOCCUPATION = NO\nA : 01 02\n");
    ProcessResult slow = Htpoll({"AWR00010"});
    EXPECT_EQ(slow.exitCode, 0) << slow.err;
    const size_t shown = slow.err.find("htpoll: IFG 1001 ms\n");
    EXPECT_NE(shown, std::string::npos) << slow.err;
    EXPECT_LT(shown, slow.err.find("htpoll: 1 transactions")) << slow.err;
}

struct RoundTrip {
    const char *name;
    std::vector<std::string> writeArgs; // gate and values, -c when needed
    std::string readGate;
    int readCount; // 0: single
    std::vector<std::string> expected;
};

TEST_F(HtpollWithSimulator, ValuesWrittenAreReadBackForEveryKindOfGate) {
    const std::vector<RoundTrip> cases = {
        {"word on a station with office", {"BWR00020", "65535"}, "BWR00020", 0, {"65535"}},
        {"negative word", {"AWR00021", "-2"}, "AWR00021", 0, {"65534"}},
        {"double word", {"ALR00040", "305419896"}, "ALR00040", 0, {"305419896"}},
        {"double word, office", {"BLR00040", "0xFEDCBA98"}, "BLR00040", 0, {"4275878552"}},
        {"one bit", {"ABR00011", "1"}, "ABR00011", 0, {"1"}},
        {"ten words",
         {"AWR00100", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         "AWR00100",
         10,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"sixteen bits",
         {"-c", "16", "ABR00200", "1", "0", "1", "1", "0", "0", "0", "1", "0", "1", "0", "0", "1",
          "1", "1", "0"},
         "ABR00200",
         16,
         {"1", "0", "1", "1", "0", "0", "0", "1", "0", "1", "0", "0", "1", "1", "1", "0"}},
        {"three double words",
         {"BLM00010", "1", "4294967295", "65536"},
         "BLM00010",
         3,
         {"1", "4294967295", "65536"}},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult write = Htpoll(c.writeArgs);
        ASSERT_EQ(write.exitCode, 0) << write.err;
        EXPECT_EQ(ReadBack(c.readGate, c.readCount), c.expected);
    }
}

TEST_F(HtpollWithSimulator, ABitInAWordShowsInTheWord) {
    ASSERT_EQ(Htpoll({"AWM00010", "0"}).exitCode, 0);
    ProcessResult set = Htpoll({"ABM00103", "1"}); // word WM 0010, bit 3
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(ReadBack("AWM00010", 0), std::vector<std::string>{"8"});
    EXPECT_EQ(ReadBack("ABM00103", 0), std::vector<std::string>{"1"});
    EXPECT_EQ(ReadBack("ABM00102", 0), std::vector<std::string>{"0"});
}

// The controller keeps a double word as two words, low half first; reading
// them as words shows whether the host cell reached the line the right way.
TEST_F(HtpollWithSimulator, ADoubleWordIsTwoWordsLowHalfFirst) {
    ASSERT_EQ(Htpoll({"ALR00040", "0x12345678"}).exitCode, 0);
    EXPECT_EQ(ReadBack("AWR00040", 2), (std::vector<std::string>{"22136", "4660"}));
    ASSERT_EQ(Htpoll({"-c", "2", "AWR00042", "0x0001", "0x8000"}).exitCode, 0);
    EXPECT_EQ(ReadBack("ALR00042", 0), std::vector<std::string>{"2147483649"});
}

TEST_F(HtpollWithSimulator, PollsExactlyNTimesAndReportsThem) {
    ASSERT_EQ(Htpoll({"AWR00030", "77"}).exitCode, 0);
    ProcessResult result = Htpoll({"-n", "3", "-r", "0", "--format", "json", "AWR00030"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(lines[i].find("\"poll\":" + std::to_string(i + 1)), std::string::npos);
        EXPECT_NE(lines[i].find("\"value\":77"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("\"time\":\""), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[3].find("\"summary\":{\"transactions\":3,\"failures\":0"), std::string::npos)
        << lines[3];
}

// Ctrl-C while polling ends the session in order: EndQor, the summary and
// status 130, as after a one-shot command, so that a script can tell it from
// a loop that ran its -n polls.
TEST_F(HtpollWithSimulator, InterruptedPollingEndsInOrder) {
    ProcessResult result =
        RunProcess({HTPOLL_PATH, "-v", "-p", port_, "-l", "-r", "20", "AWR00010"}, dir_.Path(),
                   60000, "-- poll 3 ", SIGINT);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_NE(result.out.find("-- poll 3 "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("8: QORHT> EndQor() exited, 0"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" failed, mean "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(", 0 failed"), std::string::npos) << result.err;
}

// -q leaves the values and one line per failure: no poll headers, no
// statistics, no driver messages, no notes.
TEST_F(HtpollWithSimulator, QuietKeepsValuesAndFailureLines) {
    ASSERT_EQ(Htpoll({"AWR00040", "42"}).exitCode, 0);
    ProcessResult result = Htpoll({"-q", "-t", "20", "-n", "2", "-r", "0", "AWR00040", "CWR00010"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The silent station is backed off: the second poll leaves it out,
    // without a word in quiet mode.
    std::vector<std::string> out = Lines(result.out);
    ASSERT_EQ(out.size(), 3u) << result.out;
    EXPECT_EQ(out[0].rfind("AWR00040           42  0x002A", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("CWR00010   failed: occupying station C failed", 0), 0u) << out[1];
    EXPECT_EQ(out[2].rfind("AWR00040           42  0x002A", 0), 0u) << out[2];
    std::vector<std::string> err = Lines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    for (const std::string &line : err) {
        EXPECT_EQ(line.rfind("htpoll: CWR00010: occupying station C failed (forced release): no "
                             "answer from station C (loop 02, unit 09): 12 attempts",
                             0),
                  0u)
            << line;
    }
    EXPECT_EQ(Htpoll({"-q", "-v", "AWR00040"}).exitCode, 2);
}

// The warning comes with a line that needs repeats to succeed, and only
// then: a silent station's repeats are no noise, and its run ends with the
// line that names the cause.
TEST_F(HtpollWithSimulator, ANoisyLineIsToldAtTheEnd) {
    ProcessResult clean = Htpoll({"-n", "3", "-r", "0", "AWR00010"});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.err.find("noisy"), std::string::npos) << clean.err;
    ProcessResult silent = Htpoll({"-t", "20", "CWR00010"});
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.err.find("noisy"), std::string::npos) << silent.err;
    std::vector<std::string> lines = Lines(silent.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("htpoll: CWR00010: occupying station C failed (forced "
                                 "release): no answer from station C (loop 02, unit 09)",
                                 0),
              0u)
        << silent.err;
}

// --explain shows the driver's parse of a gate with its station's entry,
// without opening any port.
TEST_F(HtpollWithSimulator, ExplainShowsWhatTheDriversParserReturned) {
    struct Case {
        const char *gate;
        std::vector<std::string> lines;
    } cases[] = {
        {"AWR00100",
         {"gate         AWR00100", "memory type  WR (code 10), word, width 16 bits",
          "address      0x00100 (256)", "bit          -1 (none)",
          "station      A (code 65): loop 01, unit 02, office none", "htsim        WR0100"}},
        {"blr00040",
         {"gate         blr00040 (the driver reads BLR00040)",
          "memory type  LR (code 18), double word, width 32 bits",
          "address      0x00020 (32) in double words",
          "words        0x00040 and 0x00041 (64 and 65), low 16 bits in the first",
          "bit          -1 (none)", "station      B (code 66): loop 01, unit 03, office 05",
          "htsim        LR0040"}},
        {"ABX00115",
         {"gate         ABX00115", "memory type  WX (code 8), bit in a word, width 16 bits",
          "address      0x00010 (16)", "bit          15 (0 the least significant)",
          "station      A (code 65): loop 01, unit 02, office none", "htsim        BX0010F"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gate);
        ProcessResult result = RunProcess({HTPOLL_PATH, "--explain", c.gate}, dir_.Path(), 60000);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Lines(result.out), c.lines) << result.out;
    }
    ProcessResult refused = RunProcess({HTPOLL_PATH, "--explain", "DWR00010"}, dir_.Path(), 60000);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("Parse(), Station 'D' not defined in init file"), std::string::npos)
        << refused.err;
}

TEST_F(HtpollWithSimulator, WarmStartOccupiesAStationAnew) {
    ProcessResult result = Htpoll({"-v", "--warm-start", "B"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("station B occupied anew"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("8: QORHT> WarmStart() station 'B', OK"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("8: QORHT> EndQor() exited, 0"), std::string::npos) << result.err;
}

TEST_F(HtpollWithSimulator, AStationNobodyAnswersFailsWithStatusOne) {
    ProcessResult result = Htpoll({"-t", "50", "CWR00010"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find("htpoll: SingleRead of CWR00010 returned"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("1 transactions, 1 failed"), std::string::npos) << result.err;
}

// A line that damages every frame: the failure line says so, whatever the
// last attempt ended with, and points at the line's settings and wiring.
TEST(HtpollDamagedLine, TheFailureLineNamesTheDamage) {
    TempDir dir;
    dir.Write("QORHT.INT", "A : 01 02\n");
    BackgroundProcess simulator;
    std::string port;
    ASSERT_TRUE(simulator.Start(
        {HTSIM_PATH, "--station", "01:02", "--corrupt", "1", "--seed", "7", "--stdin-eof-exits"},
        10000, port));
    ProcessResult result =
        RunProcess({HTPOLL_PATH, "-p", port, "-t", "50", "AWR00010"}, dir.Path(), 60000);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("; damaged frames (bad checksum or framing) in 12 attempts: check "
                              "line speed and parity on both ends, wiring and termination"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(simulator.Stop(), 0);
}

// Without -p htpoll starts a simulator of its own from the INT file's
// stations, and stops it again: the simulator shares htpoll's standard error,
// so RunProcess sees that pipe close (instead of running into its deadline)
// only when the simulator has ended too.
TEST(HtpollOwnSimulator, StartsAndStopsHtsimFromTheIntFile) {
    TempDir dir;
    std::string intFile = dir.Write("plant.INT", kIntFile);
    ProcessResult result = RunProcess(
        {HTPOLL_PATH, "--int", intFile, "--format", "csv", "BWR00010", "321"}, dir.Path(), 60000);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], "time,poll,op,gate,value,hex,result,ms,failure");
    std::vector<std::string> fields = Fields(lines[1]);
    ASSERT_EQ(fields.size(), 8u) << lines[1]; // the empty failure field ends the row
    EXPECT_EQ(fields[2], "write");
    EXPECT_EQ(fields[3], "BWR00010");
    EXPECT_EQ(fields[4], "321");
    EXPECT_EQ(fields[5], "0x0141");
}

} // namespace
