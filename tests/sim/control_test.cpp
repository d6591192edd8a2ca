// The control channel's commands: how a line is read, what it changes in the
// simulator and what it answers. The socket around it is tested through the
// real process.
#include "control.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace htsim {
namespace {

// kA is loop 01, unit 02 with no office (-1) and is written 01:02 in commands; kB is loop 01, unit
// 03, office 05 and is written 01:03:05.
const StationAddress kA{0x01, 0x02, -1};
const StationAddress kB{0x01, 0x03, 0x05};

// A gate is its area letters and a hex address, optionally behind a STATION/ prefix. Without a
// prefix gate.station stays empty, and a get without COUNT reads one item.
TEST(ControlParseTest, CommandsAndTheirFields) {
    Command c;
    std::string error;
    ASSERT_TRUE(ParseCommand("get WR0010", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Get);
    EXPECT_FALSE(c.gate.station);
    EXPECT_EQ(c.gate.code, kWordsR);
    EXPECT_EQ(c.gate.address, 0x10u);
    EXPECT_EQ(c.count, 1u);

    // Surrounding spaces, a tab between fields, and lower-case gate letters and hex digits are all
    // accepted. The station goes before the slash.
    ASSERT_TRUE(ParseCommand("  get\t01:03:05/bx00a3   16 ", c, error)) << error;
    ASSERT_TRUE(c.gate.station);
    EXPECT_EQ(*c.gate.station, kB);
    EXPECT_EQ(c.gate.code, kBitsOfX);
    EXPECT_EQ(c.gate.address, 0xA3u);
    EXPECT_EQ(c.count, 16u);

    // For set the count is the number of hex values given, here three, written from the gate's
    // address on.
    ASSERT_TRUE(ParseCommand("set TC0064 0100 ffff 7", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Set);
    EXPECT_EQ(c.gate.code, kWordsTC);
    EXPECT_EQ(c.values, (std::vector<uint16_t>{0x0100, 0xFFFF, 0x0007}));
    EXPECT_EQ(c.count, 3u);

    // Bit gates take the values 0 and 1, held in the same vector of 16-bit values as words.
    ASSERT_TRUE(ParseCommand("set DF00105 1 0 1", c, error)) << error;
    EXPECT_EQ(c.gate.code, kBitsDF);
    EXPECT_EQ(c.values, (std::vector<uint16_t>{1, 0, 1}));

    // A fault with no station leaves c.station empty; the control then applies the rate to every
    // station that has no rate of its own.
    ASSERT_TRUE(ParseCommand("fault extra-eot 0.25", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Fault);
    EXPECT_FALSE(c.station);
    EXPECT_EQ(c.fault, Fault::ExtraEot);
    EXPECT_DOUBLE_EQ(c.probability, 0.25);

    ASSERT_TRUE(ParseCommand("fault 01:03:05 silence 1", c, error)) << error;
    ASSERT_TRUE(c.station);
    EXPECT_EQ(*c.station, kB);
    EXPECT_EQ(c.fault, Fault::Silence);
    EXPECT_DOUBLE_EQ(c.probability, 1.0);

    // A ramp step is a signed decimal, and the period is given in milliseconds and kept as a
    // multiple of kMillisecond.
    ASSERT_TRUE(ParseCommand("ramp WM0001 -5 250", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Ramp);
    EXPECT_EQ(c.step, -5);
    EXPECT_EQ(c.period, 250 * kMillisecond);

    ASSERT_TRUE(ParseCommand("toggle BR00010 1000", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Toggle);
    EXPECT_EQ(c.period, 1000 * kMillisecond);

    // A space splits fields, so a name containing a space is one field too many. A save with no
    // name leaves file empty, and Execute then writes to the --image path.
    EXPECT_FALSE(ParseCommand("save /tmp/a b.img", c, error));
    ASSERT_TRUE(ParseCommand("save plc.img", c, error)) << error;
    EXPECT_EQ(c.file, "plc.img");
    ASSERT_TRUE(ParseCommand("save", c, error)) << error;
    EXPECT_EQ(c.file, "");
    // A trailing carriage return, as a CRLF line ending leaves, is ignored.
    ASSERT_TRUE(ParseCommand("stats\r", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Stats);
}

TEST(ControlParseTest, EveryMistakeIsRefusedWithItsReason) {
    struct Case {
        const char *line;
        const char *reason; // a part of the message that names the mistake
    };
    // The cases show the ranges the parser keeps: verbs are lower-case only, a count runs 1..1024,
    // a word value has at most four hex digits and a bit value is exactly 0 or 1. A probability
    // lies in 0..1 and nan is refused. A step is nonzero, has no '+' sign and 65536 is too large.
    // A period runs 1..3600000 ms.
    const Case cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"GET WR0010", "unknown command 'GET'"},
        {"peek WR0010", "unknown command"},
        {"get", "usage: get GATE [COUNT]"},
        {"get WR0010 2 3", "usage"},
        {"get WR", "bad gate 'WR'"},
        {"get WQ0010", "bad gate"},
        {"get WR00G0", "bad gate"},
        {"get WR1234567", "bad gate"},
        {"get 1:2/WR0010", "bad station '1:2'"},
        {"get WR0010 0", "bad count '0'"},
        {"get WR0010 1025", "bad count"},
        {"get WR0010 x", "bad count"},
        {"set WR0010", "usage: set GATE VALUE"},
        {"set WR0010 10000", "bad value '10000'"},
        {"set WR0010 12G4", "bad value"},
        {"set BR00010 2", "bad value '2' (expected 0 or 1"},
        {"set BR00010 01", "bad value"},
        {"fault drop", "usage: fault [STATION] NAME P"},
        {"fault dorp 0.5", "unknown fault 'dorp'"},
        {"fault --drop 0.5", "unknown fault"},
        {"fault drop 1.5", "bad probability '1.5'"},
        {"fault drop nan", "bad probability"},
        {"fault 01-02 drop 0.5", "bad station"},
        {"fault 01:02 drop 0.5 1", "usage"},
        {"ramp WR0010 5", "usage: ramp GATE STEP MS"},
        {"ramp WR0010 0 100", "bad step '0'"},
        {"ramp WR0010 65536 100", "bad step"},
        {"ramp WR0010 +5 100", "bad step"},
        {"ramp WR0010 5 0", "bad period '0'"},
        {"ramp WR0010 5 3600001", "bad period"},
        {"ramp BR00010 1 100", "ramp needs a word gate"},
        {"toggle WR0010 100", "toggle needs a bit gate"},
        {"toggle BR00010", "usage: toggle GATE MS"},
        {"stop", "usage: stop GATE"},
        {"stats now", "usage: stats"},
    };
    // Every refusal must contain its reason and stay on a single line, like every answer the tests
    // read.
    for (const Case &c : cases) {
        Command command;
        std::string error;
        EXPECT_FALSE(ParseCommand(c.line, command, error)) << c.line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
    }
}

// A spec is GATE:STEP:MS for ramp or GATE:MS for toggle. It is split at the last colons, so the
// colons of a station prefix such as 01:03:05/ stay with the gate.
TEST(ControlParseTest, OptionSpecsSplitFromTheRight) {
    Command c;
    std::string error;
    ASSERT_TRUE(ParseRampSpec("01:03:05/WR0010:-3:20", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Ramp);
    ASSERT_TRUE(c.gate.station);
    EXPECT_EQ(*c.gate.station, kB);
    EXPECT_EQ(c.gate.address, 0x10u);
    EXPECT_EQ(c.step, -3);
    EXPECT_EQ(c.period, 20 * kMillisecond);
    ASSERT_TRUE(ParseToggleSpec("01:02/BR00010:500", c, error)) << error;
    EXPECT_EQ(c.verb, Verb::Toggle);
    EXPECT_EQ(*c.gate.station, kA);
    EXPECT_EQ(c.period, 500 * kMillisecond);
    // Ramp refuses a missing field, a non-number, a bit gate and an empty gate. Toggle refuses a
    // missing period, a zero period, a word gate and a third field.
    for (const char *bad : {"WR0010", "WR0010:5", "WR0010:x:5", "BR00010:1:5", ":1:5"}) {
        EXPECT_FALSE(ParseRampSpec(bad, c, error)) << bad;
    }
    for (const char *bad : {"BR00010", "WR0010:5", "BR00010:0", "BR00010:5:5"}) {
        EXPECT_FALSE(ParseToggleSpec(bad, c, error)) << bad;
    }
}

// Two stations with one memory each, indexed alike. The two empty strings give no image path and
// no save directory, /dev/pts/9 is the line that port reports, and the callback records each
// station index and cold flag that a restart passes.
class ControlTest : public ::testing::Test {
protected:
    ControlTest()
        : memories_(2), faults_(FaultRates{}),
          control_(Simulation{stations_, memories_, faults_, traffic_, movers_, "", "",
                              "/dev/pts/9", [this](std::optional<size_t> station, bool cold) {
                                  restarts_.push_back({station, cold});
                              }}) {}

    std::vector<StationAddress> stations_{kA, kB};
    std::vector<Memory> memories_;
    Faults faults_;
    Traffic traffic_;
    Movers movers_;
    std::vector<std::pair<std::optional<size_t>, bool>> restarts_;
    // This member is declared last because members are built in declaration order, and control_ is
    // handed all of the members above.
    Control control_;
};

TEST_F(ControlTest, SetAndGetReachTheStationsMemory) {
    // Values land in consecutive words: 1234 at WR0010 and 00AB at WR0011. The test then reads
    // memories_ directly to see that Execute wrote into them.
    EXPECT_EQ(control_.Execute("set WR0010 1234 00ab", 0), "ok");
    EXPECT_EQ(control_.Execute("set 01:03:05/WR0010 beef", 0), "ok");
    uint16_t word = 0;
    ASSERT_TRUE(memories_[0].GetWord(kWordsR, 0x11, word));
    EXPECT_EQ(word, 0x00AB);
    ASSERT_TRUE(memories_[1].GetWord(kWordsR, 0x10, word));
    EXPECT_EQ(word, 0xBEEF);
    // Each word is printed as four upper-case hex digits. Reading from 0x0F gives the untouched
    // 0000 before the two words that were set.
    EXPECT_EQ(control_.Execute("get WR000F 3", 0), "ok 0000 1234 00AB");
    EXPECT_EQ(control_.Execute("get 01:03:05/WR0010", 0), "ok BEEF");

    // A bit view shows the bits of its words.
    EXPECT_EQ(control_.Execute("set BX00010 1 1 0 1", 0), "ok");
    // There are sixteen bits to a word, so bit 0x10 is bit 0 of word 1. Bits 0..3 set to 1,1,0,1
    // give 0b1011 = 0x000B.
    ASSERT_TRUE(memories_[0].GetWord(kWordsX, 1, word));
    EXPECT_EQ(word, 0x000B);
    // Bit 0x0F is the top bit of word 0, still 0; bits 0 and 1 of word 1 follow it.
    EXPECT_EQ(control_.Execute("get BX0000F 3", 0), "ok 0 1 1");
    EXPECT_EQ(control_.Execute("get WX0001", 0), "ok 000B");
}

// A double word lies over the word pair at its even address, the low 16
// bits in the first word, as the driver's LR gates read and write it.
TEST_F(ControlTest, DoubleWordsSetAndGetTheirWordPair) {
    // Double-word addresses step by two. 12345678 fills 0x40 and 0x41, and 9 fills 0x42 with 0009
    // and 0x43 with 0000.
    EXPECT_EQ(control_.Execute("set LR0040 12345678 9", 0), "ok");
    uint16_t word = 0;
    const struct {
        uint32_t address;
        uint16_t value;
    } expected[] = {{0x40, 0x5678}, {0x41, 0x1234}, {0x42, 0x0009}, {0x43, 0x0000}};
    for (const auto &e : expected) {
        ASSERT_TRUE(memories_[0].GetWord(kWordsR, e.address, word));
        EXPECT_EQ(word, e.value) << e.address;
    }
    // Double words print as eight hex digits, and the same pair read as words shows the low half
    // first.
    EXPECT_EQ(control_.Execute("get LR0040 2", 0), "ok 12345678 00000009");
    EXPECT_EQ(control_.Execute("get WR0040 2", 0), "ok 5678 1234");
    EXPECT_EQ(control_.Execute("set 01:03:05/LM0000 ffffffff", 0), "ok");
    EXPECT_EQ(control_.Execute("get 01:03:05/WM0000 2", 0), "ok FFFF FFFF");
    // Each of these is refused: an odd address, nine hex digits, an odd address at the very end, a
    // non-hex value, and ramp or toggle on a double-word gate. The get after the loop shows that
    // none of them wrote anything.
    for (const char *line : {"set LR0041 1", "set LR0040 123456789", "get LRFFFF", "set LR0040 G",
                             "ramp LR0040 1 100", "toggle LX0000 100"}) {
        EXPECT_EQ(control_.Execute(line, 0).rfind("error: ", 0), 0u) << line;
    }
    EXPECT_EQ(control_.Execute("get LR0040", 0), "ok 12345678");
}

TEST_F(ControlTest, PortNamesTheLine) {
    // port answers with the line name handed to Simulation and takes no argument.
    EXPECT_EQ(control_.Execute("port", 0), "ok /dev/pts/9");
    EXPECT_EQ(control_.Execute("port 1", 0).rfind("error: ", 0), 0u);
}

TEST_F(ControlTest, RefusedCommandsChangeNothing) {
    // These are the four words as they stand before the refusals, to be compared afterwards.
    const std::string before = control_.Execute("get WR0000 4", 0);
    // Each line fails a different check: a bad value after three good ones, a station not in the
    // list, a second word past WRFFFF, a five-digit address, and a value longer than four hex
    // digits. The unchanged get afterwards shows that even the good leading values of the first
    // line were not written.
    for (const char *line : {"set WR0000 1 2 3 G", "set 01:09/WR0000 1", "set WRFFFF 1 2",
                             "set WR10000 1", "set TC0000 12345"}) {
        EXPECT_EQ(control_.Execute(line, 0).rfind("error: ", 0), 0u) << line;
    }
    EXPECT_EQ(control_.Execute("get WR0000 4", 0), before);
    EXPECT_EQ(control_.Execute("set WRFFFF 1", 0), "ok"); // the last word is inside
    // 01:09 parses as a station but is neither of the fixture's two, so the answer names it.
    EXPECT_EQ(control_.Execute("get 01:09/WR0000", 0), "error: no station 01:09");
    EXPECT_EQ(control_.Execute("fault 01:09 drop 1", 0), "error: no station 01:09");
    // stop works only on a gate that a ramp or toggle is moving.
    EXPECT_EQ(control_.Execute("stop WR0010", 0), "error: the gate does not move");
    // The fixture's image path is empty, so a bare save has nowhere to write.
    EXPECT_EQ(control_.Execute("save", 0).rfind("error: no --image to save to", 0), 0u);
    // Without --save-dir no name is taken, a path least of all.
    const std::string refused = control_.Execute("save /tmp/x.img", 0);
    EXPECT_EQ(refused.rfind("error: save NAME needs htsim started with --save-dir DIR", 0), 0u);
}

TEST_F(ControlTest, FaultRatesForAllOrForOneStation) {
    // The common busy rate is set to 0.5. Station 01:03:05 then gets its own rate 0, which still
    // takes precedence because it is set. Last comes a nak rate for 01:02 alone.
    EXPECT_EQ(control_.Execute("fault busy 0.5", 0), "ok");
    EXPECT_EQ(control_.Execute("fault 01:03:05 busy 0", 0), "ok");
    EXPECT_EQ(control_.Execute("fault 01:02 nak 1", 0), "ok");
    EXPECT_DOUBLE_EQ(faults_.RateFor(0, Fault::Busy), 0.5);
    EXPECT_DOUBLE_EQ(faults_.RateFor(1, Fault::Busy), 0.0);
    EXPECT_DOUBLE_EQ(faults_.RateFor(0, Fault::Nak), 1.0);
    EXPECT_DOUBLE_EQ(faults_.RateFor(1, Fault::Nak), 0.0);
    // The common rate changes only stations without their own.
    EXPECT_EQ(control_.Execute("fault busy 1", 0), "ok");
    EXPECT_DOUBLE_EQ(faults_.RateFor(0, Fault::Busy), 1.0);
    EXPECT_DOUBLE_EQ(faults_.RateFor(1, Fault::Busy), 0.0);
}

TEST_F(ControlTest, MovingGatesStartAndStop) {
    // Execute's second argument is the current time in microseconds. A ramp started at 1000 with a
    // period of 10 ms is first due at 1000 + 10000 = 11000, before the toggle due at 21000.
    EXPECT_EQ(control_.Execute("ramp WR0010 7 10", 1000), "ok");
    EXPECT_EQ(control_.Execute("toggle 01:03:05/BR00010 20", 1000), "ok");
    EXPECT_EQ(movers_.size(), 2u);
    EXPECT_EQ(movers_.NextDue(), std::optional<Micros>(11000));
    // A single run at 21000 steps the ramp once, to 7, although two of its periods have passed. It
    // also flips the bit from 0 to 1.
    movers_.Run(21000, memories_);
    EXPECT_EQ(control_.Execute("get WR0010", 0), "ok 0007");
    EXPECT_EQ(control_.Execute("get 01:03:05/BR00010", 0), "ok 1");
    // A new ramp on the same gate replaces the old one.
    EXPECT_EQ(control_.Execute("ramp WR0010 1 10", 21000), "ok");
    // There are still two movers, so the gate's old ramp was removed rather than kept beside the
    // new one.
    EXPECT_EQ(movers_.size(), 2u);
    EXPECT_EQ(control_.Execute("stop WR0010", 0), "ok");
    EXPECT_EQ(control_.Execute("stop 01:03:05/BR00010", 0), "ok");
    EXPECT_EQ(movers_.size(), 0u);
    EXPECT_FALSE(movers_.NextDue());
}

TEST_F(ControlTest, SaveWritesTheImageOfEveryStationInTheSaveDirectory) {
    // A fresh directory on each run keeps a leftover file from changing the file count checked
    // below.
    const std::string dir = ::testing::TempDir() + "htsim-control-save";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // This Control gets dir/plc.img as its image, dir as its save directory, no port name and no
    // restart callback.
    Control control(Simulation{
        stations_, memories_, faults_, traffic_, movers_, dir + "/plc.img", dir, "", {}});
    EXPECT_EQ(control.Execute("set 01:03:05/WR0010 1234", 0), "ok");
    // There is one station line per station, in the order given, each followed by its words. Only
    // the one word set here appears, since everything else in both memories is zero.
    const std::string expected = "# htsim memory image: area, hex address, hex value\n"
                                 "station 01:02\nstation 01:03:05\nWR 0010 1234\n";
    auto read = [](const std::string &file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // A bare save writes to the image path, while save NAME writes NAME inside the save directory.
    // Each answer names the file that was written.
    EXPECT_EQ(control.Execute("save", 0), "ok " + dir + "/plc.img");
    EXPECT_EQ(read(dir + "/plc.img"), expected);
    EXPECT_EQ(control.Execute("save copy.img", 0), "ok " + dir + "/copy.img");
    EXPECT_EQ(read(dir + "/copy.img"), expected);
    // A name is a plain name: no way out of the directory.
    for (const char *name : {"../x.img", "sub/x.img", "/tmp/x.img", "..", "."}) {
        const std::string refused = control.Execute(std::string("save ") + name, 0);
        EXPECT_EQ(refused.rfind("error: bad name '", 0), 0u) << refused;
    }
    // The save is written beside the target and renamed: nothing else is
    // left in the directory.
    size_t files = 0;
    // The only entries allowed are plc.img and copy.img.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);
    std::filesystem::remove_all(dir);
}

// Reads NAME=VALUE out of a stats answer; -1 when the field is missing.
long long Field(const std::string &stats, const std::string &name) {
    std::istringstream in(stats);
    std::string field;
    while (in >> field) {
        // Matching on the name plus '=' keeps a name from matching a longer one: refused= is not a
        // prefix of refused.ascii=2. std::stoll throws if the value is not a number.
        if (field.rfind(name + "=", 0) == 0) {
            return std::stoll(field.substr(name.size() + 1));
        }
    }
    return -1;
}

TEST_F(ControlTest, StatsNameEveryCounter) {
    // The counters are set directly, because stats only reports them.
    traffic_.received = 9;
    traffic_.served = 8;
    traffic_.refused[static_cast<int>(Refusal::Ascii)] = 2;
    traffic_.refused[static_cast<int>(Refusal::Checksum)] = 1;
    // Only station 1 drops every frame. Select picks the station that Roll draws for, so two rolls
    // for 01:03:05 give two drops, and the roll for 01:02, whose rate is 0, gives none.
    faults_.SetStationRate(1, Fault::Drop, 1.0);
    faults_.Select(1);
    ASSERT_TRUE(faults_.Roll(Fault::Drop));
    ASSERT_TRUE(faults_.Roll(Fault::Drop));
    faults_.Select(0);
    ASSERT_FALSE(faults_.Roll(Fault::Drop));
    const std::string answer = control_.Execute("stats", 0);
    ASSERT_EQ(answer.rfind("ok ", 0), 0u);
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    EXPECT_EQ(Field(answer, "received"), 9);
    EXPECT_EQ(Field(answer, "served"), 8);
    // refused is the sum of the per-reason counters, 2 + 1. A reason that was never hit still
    // appears, with 0.
    EXPECT_EQ(Field(answer, "refused"), 3);
    EXPECT_EQ(Field(answer, "refused.ascii"), 2);
    EXPECT_EQ(Field(answer, "refused.checksum"), 1);
    EXPECT_EQ(Field(answer, "refused.framing"), 0);
    EXPECT_EQ(Field(answer, "faults"), 2);
    EXPECT_EQ(Field(answer, "faults.drop"), 2);
    EXPECT_EQ(Field(answer, "faults.overlong"), 0);
    // Per-station fields are named by the station's written address: 01:02 has no faults and
    // 01:03:05 has the two drops.
    EXPECT_EQ(Field(answer, "01:02"), 0);
    EXPECT_EQ(Field(answer, "01:02.drop"), 0);
    EXPECT_EQ(Field(answer, "01:03:05"), 2);
    EXPECT_EQ(Field(answer, "01:03:05.drop"), 2);
}

// restart takes at most one station and at most one --cold, in either order. With no station the
// callback gets nullopt; a named station arrives as its index in stations_.
TEST_F(ControlTest, RestartNamesItsStationsOrAll) {
    struct Case {
        const char *line;
        const char *answer;
        std::optional<size_t> station;
        bool cold;
    };
    const Case cases[] = {
        {"restart", "ok", std::nullopt, false},       {"restart 01:03:05", "ok", 1, false},
        {"restart --cold", "ok", std::nullopt, true}, {"restart --cold 01:02", "ok", 0, true},
        {"restart 01:02 --cold", "ok", 0, true},
    };
    for (const Case &c : cases) {
        restarts_.clear();
        EXPECT_EQ(control_.Execute(c.line, 0), c.answer) << c.line;
        ASSERT_EQ(restarts_.size(), 1u) << c.line;
        EXPECT_EQ(restarts_[0].first, c.station) << c.line;
        EXPECT_EQ(restarts_[0].second, c.cold) << c.line;
    }
    // An unknown station, an unknown option, a repeated argument and a stray word are all refused
    // before the callback is reached, so restarts_ stays empty.
    const char *const refused[] = {"restart 09:09", "restart --warm", "restart 01:02 01:02",
                                   "restart --cold --cold", "restart 01:02 --cold x"};
    for (const char *line : refused) {
        restarts_.clear();
        EXPECT_EQ(control_.Execute(line, 0).rfind("error: ", 0), 0u) << line;
        EXPECT_TRUE(restarts_.empty()) << line;
    }
}

TEST(MoversTest, RampWrapsAndToggleFlips) {
    std::vector<Memory> memories(1);
    Movers movers;
    ASSERT_TRUE(memories[0].SetWord(kWordsR, 0, 0xFFFE));
    // Start takes the gate, the step, the period and the start time, all in microseconds here, so
    // the runs at 10, 20 and 30 each fire all three movers once.
    movers.Start(Gate{0, kWordsR, 0}, 1, 10, 0);
    movers.Start(Gate{0, kWordsM, 1}, -2, 10, 0);
    movers.Start(Gate{0, kBitsOfL, 0x23}, 0, 10, 0);
    uint16_t word = 0;
    bool bit = false;
    for (Micros now : {10, 20, 30}) {
        movers.Run(now, memories);
    }
    // Adding 1 to FFFE three times wraps around: FFFF, 0000, 0001.
    ASSERT_TRUE(memories[0].GetWord(kWordsR, 0, word));
    EXPECT_EQ(word, 0x0001);
    // Subtracting 2 from 0 three times gives -6, which as a 16-bit word is FFFA.
    ASSERT_TRUE(memories[0].GetWord(kWordsM, 1, word));
    EXPECT_EQ(word, 0xFFFA);
    // With step 0 on a bit gate, three flips from 0 leave 1. Bit 0x23 is bit 3 of word 2, so that
    // word reads 0x0008.
    ASSERT_TRUE(memories[0].GetBit(kBitsOfL, 0x23, bit));
    EXPECT_TRUE(bit);
    ASSERT_TRUE(memories[0].GetWord(kWordsL, 2, word));
    EXPECT_EQ(word, 0x0008);
}

TEST(MoversTest, NothingBeforeItsTimeAndNoBurstAfterALateWakeUp) {
    std::vector<Memory> memories(1);
    Movers movers;
    // Started at 1000 with a period of 100, the mover is first due at 1100.
    movers.Start(Gate{0, kWordsR, 5}, 1, 100, 1000);
    movers.Run(1099, memories);
    uint16_t word = 0;
    ASSERT_TRUE(memories[0].GetWord(kWordsR, 5, word));
    EXPECT_EQ(word, 0);
    EXPECT_EQ(movers.NextDue(), std::optional<Micros>(1100));
    movers.Run(5000, memories); // the loop woke 39 periods late
    ASSERT_TRUE(memories[0].GetWord(kWordsR, 5, word));
    // The late run makes only one step. The next due time is counted from the run, 5000 + 100, and
    // not from the missed 1100.
    EXPECT_EQ(word, 1);
    EXPECT_EQ(movers.NextDue(), std::optional<Micros>(5100));
}

} // namespace
} // namespace htsim
