// The read planner against htsim over a pseudo-terminal: a pattern is set
// through htsim's control socket, by htsim's own names for the cells, and
// the gates are read with the plan and without it. Every value must be the
// one set, and the plan must have needed fewer transactions.
#include "process.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using tool_tests::BackgroundProcess;
using tool_tests::Lines;
using tool_tests::ProcessResult;
using tool_tests::RunProcess;
using tool_tests::TempDir;

namespace {

struct Setting {
    std::string cell; // htsim's name: memory and hex address
    std::vector<std::string> values;
};

struct PatternCase {
    const char *name;
    std::vector<Setting> pattern;
    std::vector<std::string> gates;    // the driver's gate texts, in the order asked
    std::vector<std::string> expected; // "GATE value" per gate, as --signed shows it
};

class PlannedReads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        dir_.Write("QORHT.INT", "A : 01 02\n");
        socket_ = dir_.Path() + "/plc.sock";
        std::string port;
        ASSERT_TRUE(simulator_.Start(
            {HTSIM_PATH, "--station", "01:02", "--control", socket_, "--stdin-eof-exits"}, 10000,
            port));
        port_ = port;
    }

    void TearDown() override { EXPECT_EQ(simulator_.Stop(), 0); }

    void Set(const Setting &setting) {
        std::vector<std::string> argv = {HTSIM_PATH, "ctl", socket_, "set", setting.cell};
        argv.insert(argv.end(), setting.values.begin(), setting.values.end());
        ProcessResult result = RunProcess(argv, dir_.Path(), 20000);
        ASSERT_EQ(result.exitCode, 0) << setting.cell << ": " << result.out << result.err;
    }

    // "GATE value" of every line of the text output, and the transactions
    // the summary counted.
    std::vector<std::string> Read(std::vector<std::string> args, int &transactions) {
        args.insert(args.begin(), {HTPOLL_PATH, "-p", port_, "--signed"});
        ProcessResult result = RunProcess(args, dir_.Path(), 60000);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> values;
        for (const std::string &line : Lines(result.out)) {
            std::stringstream fields(line);
            std::string gate, value;
            fields >> gate >> value;
            values.push_back(gate + " " + value);
        }
        transactions = -1;
        const std::string marker = "htpoll: ";
        for (const std::string &line : Lines(result.err)) {
            if (line.find(" transactions, ") != std::string::npos) {
                transactions = std::stoi(line.substr(marker.size()));
            }
        }
        return values;
    }

    void Check(const PatternCase &c, const std::vector<std::string> &extra = {}) {
        for (const Setting &setting : c.pattern) {
            Set(setting);
        }
        std::vector<std::string> planned = extra;
        planned.insert(planned.end(), c.gates.begin(), c.gates.end());
        std::vector<std::string> single = c.gates;
        single.insert(single.begin(), "--no-plan");
        int plannedTransactions = 0;
        int singleTransactions = 0;
        EXPECT_EQ(Read(planned, plannedTransactions), c.expected) << "with the plan";
        EXPECT_EQ(Read(single, singleTransactions), c.expected) << "one read per gate";
        EXPECT_EQ(singleTransactions, static_cast<int>(c.gates.size()));
        EXPECT_GT(plannedTransactions, 0);
        EXPECT_LT(plannedTransactions, singleTransactions) << "the plan merged nothing";
    }

    TempDir dir_;
    BackgroundProcess simulator_;
    std::string socket_;
    std::string port_;
};

TEST_F(PlannedReads, EveryMergedMemoryTypeGivesThePatternSet) {
    const std::vector<PatternCase> cases = {
        {"words with negatives, an alias and a duplicate",
         {{"WR0010", {"0001", "FFFE", "8000", "7FFF"}}, {"WR0020", {"1234"}}},
         {"AWR00013", "AWR00010", "AWR00011", "AWR00020", "AWR00012", "awr0x011", "AWR00010"},
         {"AWR00013 32767", "AWR00010 1", "AWR00011 -2", "AWR00020 4660", "AWR00012 -32768",
          "AWR00011 -2", "AWR00010 1"}},
        {"WX",
         {{"WX0100", {"0005", "FFFF", "0000", "0102"}}},
         {"AWX00103", "AWX00100", "AWX00101"},
         {"AWX00103 258", "AWX00100 5", "AWX00101 -1"}},
        {"WY",
         {{"WY0200", {"ABCD", "0007"}}},
         {"AWY00201", "AWY00200"},
         {"AWY00201 7", "AWY00200 -21555"}},
        {"WL",
         {{"WL0300", {"0011", "0022", "0033"}}},
         {"AWL00300", "AWL00302"},
         {"AWL00300 17", "AWL00302 51"}},
        {"WM",
         {{"WM0400", {"8001", "0000", "0009"}}},
         {"AWM00402", "AWM00400"},
         {"AWM00402 9", "AWM00400 -32767"}},
        {"timers and counters, decimal in the gate, hex in htsim",
         {{"TC0064", {"000A", "8001", "0000", "0003"}}},
         {"ATC00101", "ATC00100", "ATC00103"},
         {"ATC00101 -32767", "ATC00100 10", "ATC00103 3"}},
        {"double words, low half first in the words",
         {{"WR0040", {"5678", "1234", "FFFE", "FFFF", "0000", "8000"}}},
         {"ALR00044", "ALR00040", "ALR00042"},
         {"ALR00044 -2147483648", "ALR00040 305419896", "ALR00042 -2"}},
        {"LX, LY, LL, LM by htsim's double words",
         {{"LX0010", {"00010002"}},
          {"LX0012", {"FFFFFFFF"}},
          {"LY0020", {"7FFFFFFF", "00000000", "00000010"}},
          {"LL0030", {"80000001", "00000003"}},
          {"LM0008", {"0000FFFF", "FFFF0000"}}},
         {"ALX00012", "ALX00010", "ALY00024", "ALY00020", "ALL00030", "ALL00032", "ALM0000A",
          "ALM00008"},
         {"ALX00012 -1", "ALX00010 65538", "ALY00024 16", "ALY00020 2147483647",
          "ALL00030 -2147483647", "ALL00032 3", "ALM0000A -65536", "ALM00008 65535"}},
        {"a run of bits with a gap",
         {{"BR00010", {"1", "0", "1", "1", "0", "0", "0", "1", "1"}}, {"BR00030", {"1"}}},
         {"ABR00018", "ABR00010", "ABR00011", "ABR00012", "ABR00013", "ABR00017", "ABR00030",
          "ABR00016"},
         {"ABR00018 1", "ABR00010 1", "ABR00011 0", "ABR00012 1", "ABR00013 1", "ABR00017 1",
          "ABR00030 1", "ABR00016 0"}},
        {"BT, decimal in the gate",
         {{"BT0000A", {"1", "1", "0", "1"}}},
         {"ABT00013", "ABT00010", "ABT00012", "ABT00011"},
         {"ABT00013 1", "ABT00010 1", "ABT00012 0", "ABT00011 1"}},
        {"DF within a group and across the cells no gate names",
         {{"DF00105", {"1", "0", "1"}}, {"DF00163", {"1"}}, {"DF00200", {"1"}}},
         {"ADF00105", "ADF00106", "ADF00107", "ADF00199", "ADF00200", "ADF00198"},
         {"ADF00105 1", "ADF00106 0", "ADF00107 1", "ADF00199 1", "ADF00200 1", "ADF00198 0"}},
        {"DN",
         {{"DN00001", {"1", "1"}}, {"DN00050", {"1"}}},
         {"ADN00001", "ADN00002", "ADN00080", "ADN00003"},
         {"ADN00001 1", "ADN00002 1", "ADN00080 1", "ADN00003 0"}},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(c.name);
        Check(c);
    }
}

// --bits-from-words takes a bit of a word out of the word read: bit address =
// word x 16 + bit, bit 0 the least significant. The same bits read on their
// own (without the option) must agree, and both must be the word's bits.
TEST_F(PlannedReads, BitsServedFromWordsAreTheWordsBits) {
    const std::vector<PatternCase> cases = {
        {"BX from WX: A5C3 is 1010 0101 1100 0011",
         {{"WX0010", {"A5C3"}}, {"WX0011", {"8001"}}},
         {"ABX00100", "ABX00101", "ABX00102", "ABX00115", "ABX00114", "ABX00106", "AWX00010",
          "ABX00116", "ABX00131"},
         {"ABX00100 1", "ABX00101 1", "ABX00102 0", "ABX00115 1", "ABX00114 0", "ABX00106 1",
          "AWX00010 -23101", "ABX00116 1", "ABX00131 1"}},
        {"BY from WY",
         {{"WY0020", {"0100"}}},
         {"ABY00208", "ABY00207", "ABY00209"},
         {"ABY00208 1", "ABY00207 0", "ABY00209 0"}},
        {"BL from WL, the last hex digit the bit",
         {{"WL0030", {"4000", "0002"}}},
         {"ABL0030E", "ABL0030F", "ABL00311", "ABL00310"},
         {"ABL0030E 1", "ABL0030F 0", "ABL00311 1", "ABL00310 0"}},
        {"BM from WM",
         {{"WM0005", {"0001"}}},
         {"ABM00050", "ABM00051", "ABM0005F"},
         {"ABM00050 1", "ABM00051 0", "ABM0005F 0"}},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(c.name);
        Check(c, {"--bits-from-words"});
    }
}

} // namespace

// Words beyond htsim's memory are refused with response code 02: the block
// that covers them is halved down to single gates in the first poll, and
// from the second poll on the refused gates are read alone.
TEST_F(PlannedReads, RefusedGatesCostOnlyTheirOwnReadsOnceLearned) {
    Set({"WR0FFFE", {"0007", "FFF9"}});
    ProcessResult result = RunProcess({HTPOLL_PATH, "-p", port_, "--signed", "-n", "2", "-r", "0",
                                       "AWR10001", "AWR0FFFE", "AWR10000", "AWR0FFFF"},
                                      dir_.Path(), 60000);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    std::vector<std::string> out;
    for (const std::string &line : Lines(result.out)) {
        if (line.rfind("-- poll", 0) != 0) {
            out.push_back(line);
        }
    }
    const std::vector<std::string> poll = {
        "AWR10001   failed: station A answered response code 02 to command 40: the address or "
        "memory type lies outside the controller's memory (check the gate against its memory "
        "sizes)",
        "AWR0FFFE            7  0x0007",
        "AWR10000   failed: station A answered response code 02 to command 40: the address or "
        "memory type lies outside the controller's memory (check the gate against its memory "
        "sizes)",
        "AWR0FFFF           -7  0xFFF9"};
    std::vector<std::string> expected = poll;
    expected.insert(expected.end(), poll.begin(), poll.end());
    EXPECT_EQ(out, expected) << result.out;
    // 5 reads to find the two refused gates (the block, its halves, the two
    // gates of the refused half), then 3 a poll.
    EXPECT_NE(result.err.find("htpoll: 8 transactions, 6 failed"), std::string::npos) << result.err;
}

// A block of one element carries the host type of its memory: one bit, not
// the word -T names, so the driver expects the reply of one bit.
TEST_F(PlannedReads, AOneElementBlockOfBitsIgnoresAWordType) {
    Set({"BR00010", {"1"}});
    ProcessResult result = RunProcess(
        {HTPOLL_PATH, "-p", port_, "-c", "1", "-T", "word", "ABR00010"}, dir_.Path(), 60000);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out), std::vector<std::string>{"ABR00010            1  0x1"});
}

// The console polls with the plan too: each gate keeps its own line, and the
// three neighbours cost one read a poll.
TEST_F(PlannedReads, TheConsolePollsWithThePlan) {
    Set({"WR0010", {"0001", "0002", "0003"}});
    ProcessResult result = RunProcess({HTPOLL_PATH, "-p", port_, "--serve", "0", "-n", "2", "-r",
                                       "0", "AWR00012", "AWR00010", "AWR00011"},
                                      dir_.Path(), 60000);
    if (result.err.find("built without the console") != std::string::npos) {
        GTEST_SKIP() << "htpoll was built without the console";
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> values;
    for (const std::string &line : Lines(result.out)) {
        if (line.rfind("-- poll", 0) != 0) {
            values.push_back(line);
        }
    }
    const std::vector<std::string> poll = {"AWR00012            3  0x0003",
                                           "AWR00010            1  0x0001",
                                           "AWR00011            2  0x0002"};
    std::vector<std::string> expected = poll;
    expected.insert(expected.end(), poll.begin(), poll.end());
    EXPECT_EQ(values, expected) << result.out;
    EXPECT_NE(result.err.find("htpoll: 2 transactions, 0 failed"), std::string::npos) << result.err;
}

// A silent station fails a block once, with the cause a single read gives,
// for every gate of the block: the block is not split into reads that would
// each wait out their attempts.
TEST_F(PlannedReads, ASilentStationFailsTheWholeBlockOnce) {
    dir_.Write("QORHT.INT", "A : 01 02\nC : 02 09\n");
    ProcessResult result = RunProcess({HTPOLL_PATH, "-p", port_, "-q", "-t", "20", "-n", "1",
                                       "CWR00012", "CWR00010", "CWR00011", "CWR00015"},
                                      dir_.Path(), 60000);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string cause =
        "occupying station C failed (forced release): no answer from "
        "station C (loop 02, unit 09): 12 attempts, each waiting 20 ms for a reply";
    EXPECT_EQ(
        Lines(result.out),
        (std::vector<std::string>{"CWR00012   failed: " + cause, "CWR00010   failed: " + cause,
                                  "CWR00011   failed: " + cause, "CWR00015   failed: " + cause}));
    ProcessResult counted = RunProcess(
        {HTPOLL_PATH, "-p", port_, "-t", "20", "CWR00012", "CWR00010", "CWR00011", "CWR00015"},
        dir_.Path(), 60000);
    EXPECT_NE(counted.err.find("htpoll: 1 transactions, 1 failed"), std::string::npos)
        << counted.err;
    EXPECT_NE(counted.err.find("htpoll: BlockRead of CWR00010 x 6 returned 2"), std::string::npos)
        << counted.err;
}
