/*
 * Tests ReadIntFile, which resets every station entry and then reads the first INT file it finds
 * under names derived from the request's instance. In that file, "IFG = n" sets the inter-frame
 * gap and "OCCUPATION = YES/NO" sets the occupation flag. "X : loop unit [office]" sets station
 * X's entry from hex fields, and other lines starting with '*' are comments. Bad lines are logged
 * with their line number and file name. The fixture fills the context with 0xA5 and sets the gap
 * and occupation to sentinels. Read writes QORHT.INT into a temporary directory and runs the
 * reader, and the tests compare the captured log and the context fields.
 */
#include "config/int_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using testing_support::ClearLog;
using testing_support::Log;
using testing_support::LogLine;
using testing_support::LogText;
using testing_support::TempDirectory;

namespace {

// Every station field holds 0xFF after the reset, and a field that no line set keeps it.
constexpr uint8_t kNone = 0xFF;
// Neither value is one that a line can produce by accident, so an unchanged
// option shows as this value.
constexpr uint32_t kGapBefore = 10;
constexpr int32_t kOccupationBefore = 7;

// Progress messages are logged at level 8 and failures at level 32, both behind the "QORHT> "
// prefix.
LogLine Progress(const std::string &text) {
    return {8, "QORHT> " + text};
}
LogLine Failure(const std::string &text) {
    return {32, "QORHT> " + text};
}
// The message names the file that was read. For instance 3 with only QORHT.INT present, that is
// QORHT.INT.
LogLine Illegal(unsigned line, const char *file = "QORHT.INT") {
    return Failure("ReadIntFile() illegal line " + std::to_string(line) + " in '" + file + "'");
}
LogLine StarRefused(unsigned line) {
    return Failure("ReadIntFile() station '*' not allowed line " + std::to_string(line) +
                   " in 'QORHT.INT'");
}
// Logged for an OCCUPATION value that is neither a yes nor a no form, and the flag then becomes 1.
const std::vector<LogLine> kOccupationWarning = {
    Failure("Illegal format of Int File:"),
    Failure("Check for OCCUAPTION = in your int file. Assuming 'YES'"),
};

class IntFileTest : public ::testing::Test {
protected:
    // The loop tests call this again for each case, so every case starts from the same 0xA5-filled
    // context and an empty log.
    void SetUp() override {
        // Whatever a fresh host allocation holds.
        std::memset(&context, 0xA5, sizeof context);
        context.interFrameGap = kGapBefore;
        context.occupationEnabled = kOccupationBefore;
        request.context = &context;
        request.command = QOR_COLD_START;
        request.instance = 3;
        ClearLog();
    }

    void Read(const std::string &bytes) {
        directory.Write("QORHT.INT", bytes);
        qor::ReadIntFile(&request);
    }

    // Indexing by unsigned char lets bytes above 0x7F, such as 0xE9, reach their own entry.
    const StationEntry &Station(unsigned char c) const { return context.stations[c]; }

    TempDirectory directory;
    DriverContext context;
    DriverRequest request{};
};

// ReadIntFile always leaves occupied at 0, whatever the entry held before.
void ExpectEntry(const StationEntry &entry, uint8_t loop, uint8_t unit, uint8_t office,
                 const std::string &label) {
    EXPECT_EQ(entry.loop, loop) << label;
    EXPECT_EQ(entry.unit, unit) << label;
    EXPECT_EQ(entry.office, office) << label;
    EXPECT_EQ(entry.occupied, 0) << label;
}

TEST_F(IntFileTest, ExampleFile) {
    Read("* stations of loop 1\n"
         "OCCUPATION = NO\n"
         "IFG = 20\n"
         "A : 01 02\n"
         "b:01 03 04\n"
         "\n"
         "*: 01 05\n"
         "C = 01 05\n");
    const std::vector<LogLine> expected = {
        Progress("ReadIntFile() IFG = 20"),
        Progress("ReadIntFile() A= loop 01h, unit 02h"),
        Progress("ReadIntFile() B= loop 01h, unit 03h, office 04h"),
        StarRefused(7),
        Illegal(8),
    };
    EXPECT_EQ(Log(), expected) << LogText();
    EXPECT_EQ(context.occupationEnabled, 0);
    EXPECT_EQ(context.interFrameGap, 20u);
    ExpectEntry(Station('A'), 0x01, 0x02, kNone, "A");
    ExpectEntry(Station('B'), 0x01, 0x03, 0x04, "B");
    ExpectEntry(Station('b'), kNone, kNone, kNone, "b");
    ExpectEntry(Station('*'), kNone, kNone, kNone, "*");
    ExpectEntry(Station('C'), kNone, kNone, kNone, "C");
}

// The defaults are the sentinels and unset entries, so a case names only what its line changes.
struct LineCase {
    std::string line; // written followed by LF
    std::vector<LogLine> log;
    uint32_t gap = kGapBefore;
    int32_t occupation = kOccupationBefore;
    unsigned char station = 'A';
    uint8_t loop = kNone, unit = kNone, office = kNone;
};

// IFG is decimal. Text after the digits is ignored ("15ms"), and any minus sign or value above
// 4294967295 makes the line illegal. Keywords must be in upper case and start in the first column.
// Station fields are hex and read at most two digits each: "123 45" splits into loop 12h, unit 03h
// and office 45h. A 0x prefix is accepted, a fourth field or a "; note" is ignored, and fewer than
// two fields make the line illegal.
TEST_F(IntFileTest, SingleLines) {
    const std::vector<LineCase> cases = {
        {"IFG=5", {Progress("ReadIntFile() IFG = 5")}, 5},
        {"IFG =5", {Progress("ReadIntFile() IFG = 5")}, 5},
        {"IFG   =  \t 5", {Progress("ReadIntFile() IFG = 5")}, 5},
        {"IFG=4000000000", {Progress("ReadIntFile() IFG = 4000000000")}, 4000000000u},
        {"IFG = 15ms", {Progress("ReadIntFile() IFG = 15")}, 15},
        // A number that would wrap is an illegal line and leaves the gap as
        // it was; a plus and leading zeros change nothing.
        {"IFG = -1", {Illegal(1)}},
        {"IFG = -0", {Illegal(1)}},
        {"IFG=-5", {Illegal(1)}},
        {"IFG = +5", {Progress("ReadIntFile() IFG = 5")}, 5},
        {"IFG = 00000000000000000005", {Progress("ReadIntFile() IFG = 5")}, 5},
        {"IFG = 4294967295", {Progress("ReadIntFile() IFG = 4294967295")}, 4294967295u},
        {"IFG = 0004294967295", {Progress("ReadIntFile() IFG = 4294967295")}, 4294967295u},
        {"IFG = 4294967296", {Illegal(1)}},
        {"IFG = 99999999999", {Illegal(1)}},
        {"IFG = 0", {Progress("ReadIntFile() IFG = 0")}, 0},
        {"IFG = +", {Illegal(1)}},
        {"ifg = 5", {Illegal(1)}},
        {"IFG = ", {Illegal(1)}},
        {"IFG=x", {Illegal(1)}},
        {" IFG = 5", {Illegal(1)}},
        {"OCCUPATION=yes", {}, kGapBefore, 1},
        {"OCCUPATION = Yes", {}, kGapBefore, 1},
        {"OCCUPATION = no", {}, kGapBefore, 0},
        {"OCCUPATION = NONE", {}, kGapBefore, 0},
        {"OCCUPATION  =\t nO", {}, kGapBefore, 0},
        {"OCCUPATION = YEP", kOccupationWarning, kGapBefore, 1},
        {"OCCUPATION = YE", kOccupationWarning, kGapBefore, 1},
        {"OCCUPATION = N", kOccupationWarning, kGapBefore, 1},
        {"occupation = no", {Illegal(1)}},
        {"OCCUPATION = ", {Illegal(1)}},
        {"A : 123 45",
         {Progress("ReadIntFile() A= loop 12h, unit 03h, office 45h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x12,
         0x03,
         0x45},
        {"A : 01 02 ; note",
         {Progress("ReadIntFile() A= loop 01h, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x01,
         0x02},
        {"A : 01 02 ab",
         {Progress("ReadIntFile() A= loop 01h, unit 02h, office ABh")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x01,
         0x02,
         0xAB},
        {"a : 01 02",
         {Progress("ReadIntFile() A= loop 01h, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x01,
         0x02},
        {"1 : 01 02",
         {Progress("ReadIntFile() 1= loop 01h, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         '1',
         0x01,
         0x02},
        {"A : FF 01",
         {Progress("ReadIntFile() A= loop FFh, unit 01h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0xFF,
         0x01},
        {"A:0x1f 0X2",
         {Progress("ReadIntFile() A= loop 1Fh, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x1F,
         0x02},
        {"A : 01 02 03 04",
         {Progress("ReadIntFile() A= loop 01h, unit 02h, office 03h")},
         kGapBefore,
         kOccupationBefore,
         'A',
         0x01,
         0x02,
         0x03},
        // A character outside ASCII is a station like any other, never a
        // negative index.
        {"\xE9 : 0a 0B",
         {Progress("ReadIntFile() \xE9= loop 0Ah, unit 0Bh")},
         kGapBefore,
         kOccupationBefore,
         0xE9,
         0x0A,
         0x0B},
        {"*: 01 05", {StarRefused(1)}},
        {"* : 01 05 06", {StarRefused(1)}},
        {"* comment", {}},
        {"**", {}},
        {"C = 01 05", {Illegal(1)}},
        {" A : 01 02", {Illegal(1)}},
        {"     ", {Illegal(1)}},
        {"\t", {Illegal(1)}},
        {"A : 1", {Illegal(1)}},
        {"A :", {Illegal(1)}},
        {"A 01 02", {Illegal(1)}},
        {"A : 01 xx", {Illegal(1)}},
    };
    // SetUp is called again for each case so that earlier cases leave nothing behind.
    for (const LineCase &c : cases) {
        SetUp();
        Read(c.line + "\n");
        EXPECT_EQ(Log(), c.log) << "line '" << c.line << "':\n" << LogText();
        EXPECT_EQ(context.interFrameGap, c.gap) << c.line;
        EXPECT_EQ(context.occupationEnabled, c.occupation) << c.line;
        ExpectEntry(Station(c.station), c.loop, c.unit, c.office, c.line);
    }
}

// Only station A's entry is checked for whole files.
struct FileCase {
    const char *name;
    std::string bytes;
    std::vector<LogLine> log;
    uint32_t gap = kGapBefore;
    int32_t occupation = kOccupationBefore;
    uint8_t loop = kNone, unit = kNone, office = kNone; // station A
};

// A CR LF pair counts as LF, while a lone CR does not end a line, so "IFG = 7\rA : 01 02" is a
// single IFG line. A 0x1A byte stops reading, and a NUL hides the rest of its line from the
// patterns.
TEST_F(IntFileTest, WholeFiles) {
    const std::vector<FileCase> cases = {
        {"CR LF reads as LF",
         "IFG = 7\r\nA : 01 02\r\n\r\n?\r\n",
         {Progress("ReadIntFile() IFG = 7"), Progress("ReadIntFile() A= loop 01h, unit 02h"),
          Illegal(4)},
         7,
         kOccupationBefore,
         0x01,
         0x02},
        {"a lone CR is no line end",
         "IFG = 7\rA : 01 02\n",
         {Progress("ReadIntFile() IFG = 7")},
         7},
        {"CR CR LF leaves a CR line", "\r\r\n", {Illegal(1)}},
        {"0x1A ends the file",
         "IFG = 7\n\x1A"
         "IFG = 9\n",
         {Progress("ReadIntFile() IFG = 7")},
         7},
        {"0x1A ends a line too",
         "IFG = 8\x1A"
         "9\n",
         {Progress("ReadIntFile() IFG = 8")},
         8},
        {"CR before 0x1A stays",
         "A : 01 02\r\x1A"
         "IFG = 9\n",
         {Progress("ReadIntFile() A= loop 01h, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         0x01,
         0x02},
        {"no final newline",
         "A : 01 02",
         {Progress("ReadIntFile() A= loop 01h, unit 02h")},
         kGapBefore,
         kOccupationBefore,
         0x01,
         0x02},
        {"CR at the very end", "IFG = 3\r", {Progress("ReadIntFile() IFG = 3")}, 3},
        {"empty file", "", {}},
        {"NUL ends what the patterns see",
         std::string("A : 01\0 02\n", 11) + std::string("\0\n", 2) +
             std::string("IFG = 4\0 5\n", 11),
         {Illegal(1), Illegal(2), Progress("ReadIntFile() IFG = 4")},
         4},
        {"an IFG that would wrap keeps the one before",
         "IFG = 20\nIFG = -1\n",
         {Progress("ReadIntFile() IFG = 20"), Illegal(2)},
         20},
        {"later lines win",
         "A : 01 02 03\nA : 04 05\nOCCUPATION = NO\nOCCUPATION = YES\nIFG=1\nIFG = 2\n",
         {Progress("ReadIntFile() A= loop 01h, unit 02h, office 03h"),
          Progress("ReadIntFile() A= loop 04h, unit 05h"), Progress("ReadIntFile() IFG = 1"),
          Progress("ReadIntFile() IFG = 2")},
         2,
         1,
         0x04,
         0x05,
         0x03},
        // 254 characters and the LF: one line. The CR LF pair is folded before
        // the line is cut, so it still fits.
        {"255 characters are one line",
         std::string(254, 'x') + "\r\n?\n",
         {Illegal(1), Illegal(2)}},
        // 255 characters without LF: the LF comes as a line of its own (passed
        // over), and the line after it is the third.
        {"a longer line arrives in pieces",
         std::string(255, 'x') + "\n?\n",
         {Illegal(1), Illegal(3)}},
        {"each piece is a line of its own",
         std::string(255, '*') + "IFG = 6\n",
         {Progress("ReadIntFile() IFG = 6")},
         6},
    };
    for (const FileCase &c : cases) {
        SetUp();
        Read(c.bytes);
        EXPECT_EQ(Log(), c.log) << c.name << ":\n" << LogText();
        EXPECT_EQ(context.interFrameGap, c.gap) << c.name;
        EXPECT_EQ(context.occupationEnabled, c.occupation) << c.name;
        ExpectEntry(Station('A'), c.loop, c.unit, c.office, c.name);
    }
}

// 5000 is 19 times 255 plus 155, which gives 20 pieces, each one reported as illegal and numbered
// 1 to 20.
TEST_F(IntFileTest, BinaryGarbageIsCutIntoCountedPieces) {
    // 5000 bytes without LF, NULs among them: 19 pieces of 255 and one of 155,
    // none of them a valid line.
    std::string garbage(5000, '\xFF');
    for (size_t i = 0; i < garbage.size(); i += 7) {
        garbage[i] = '\0';
    }
    Read(garbage);
    std::vector<LogLine> expected;
    for (unsigned line = 1; line <= 20; ++line) {
        expected.push_back(Illegal(line));
    }
    EXPECT_EQ(Log(), expected) << LogText();
}

// After 65537 lines the numbers run ..., 65535, 0, 1, so the counter wraps at 16 bits.
TEST_F(IntFileTest, LineCounterWrapsAtSixteenBits) {
    std::string lines;
    for (int i = 0; i < 65537; ++i) {
        lines += "?\n";
    }
    Read(lines);
    ASSERT_EQ(Log().size(), 65537u);
    EXPECT_EQ(Log()[65534], Illegal(65535));
    EXPECT_EQ(Log()[65535], Illegal(0));
    EXPECT_EQ(Log()[65536], Illegal(1));
}

// Even when no file is found, every entry goes back to 0xFF with occupied 0. The gap and
// occupation flag are left alone, and only the "no initfile found" progress line is logged.
TEST_F(IntFileTest, ResetsEveryStationEvenWithoutFile) {
    for (StationEntry &entry : context.stations) {
        entry = {1, 2, 3, 1};
    }
    qor::ReadIntFile(&request);
    const std::vector<LogLine> expected = {Progress("ColdStart() Info, no initfile found")};
    EXPECT_EQ(Log(), expected) << LogText();
    for (int c = 0; c < QOR_STATION_COUNT; ++c) {
        ExpectEntry(context.stations[c], kNone, kNone, kNone, "station " + std::to_string(c));
    }
    EXPECT_EQ(context.interFrameGap, kGapBefore);
    EXPECT_EQ(context.occupationEnabled, kOccupationBefore);
}

// The two-digit zero-padded instance name is tried first. The plain decimal name comes next, only
// when it is different ("03" then "3", but just "12"). QORHT.INT comes last, and a negative
// instance prints as unsigned.
TEST_F(IntFileTest, FileNamesByInstance) {
    struct Case {
        int32_t instance;
        std::vector<std::string> names; // in the order they are tried
    };
    const std::vector<Case> cases = {
        {3, {"QORHT03.INT", "QORHT3.INT", "QORHT.INT"}},
        {0, {"QORHT00.INT", "QORHT0.INT", "QORHT.INT"}},
        {12, {"QORHT12.INT", "QORHT.INT"}},
        {123, {"QORHT123.INT", "QORHT.INT"}},
        {-1, {"QORHT4294967295.INT", "QORHT.INT"}},
    };
    for (const Case &c : cases) {
        request.instance = c.instance;
        // Every name holds a line that names its file in the message; the
        // names are removed in turn, so each is shown to come before the next.
        for (const std::string &name : c.names) {
            directory.Write(name, "?\n");
        }
        for (const std::string &name : c.names) {
            ClearLog();
            qor::ReadIntFile(&request);
            const std::vector<LogLine> expected = {Illegal(1, name.c_str())};
            EXPECT_EQ(Log(), expected) << "instance " << c.instance << ":\n" << LogText();
            directory.Remove(name);
        }
        ClearLog();
        qor::ReadIntFile(&request);
        const std::vector<LogLine> none = {Progress("ColdStart() Info, no initfile found")};
        EXPECT_EQ(Log(), none) << "instance " << c.instance;
    }
}

// Files whose names differ from the expected ones only in letter case are not found, so the gap
// keeps its sentinel.
TEST_F(IntFileTest, NamesAreMatchedInExactCase) {
    directory.Write("qorht.int", "IFG = 5\n");
    directory.Write("QORht03.INT", "IFG = 5\n");
    qor::ReadIntFile(&request);
    const std::vector<LogLine> none = {Progress("ColdStart() Info, no initfile found")};
    EXPECT_EQ(Log(), none) << LogText();
    EXPECT_EQ(context.interFrameGap, kGapBefore);
}

// OpenIntFile returns null when no name opens, leaving the last name it tried, QORHT.INT, in the
// buffer. After a successful open the buffer holds the name that opened.
TEST_F(IntFileTest, OpenIntFileLeavesLastNameAndStaysInItsBuffer) {
    char name[32];
    EXPECT_EQ(qor::OpenIntFile("HT", name, sizeof name, 7), nullptr);
    EXPECT_STREQ(name, "QORHT.INT");

    directory.Write("QORHT07.INT", "");
    std::FILE *file = qor::OpenIntFile("HT", name, sizeof name, 7);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_STREQ(name, "QORHT07.INT");

    // A buffer too small for the names gets truncated names, nothing past it.
    char guarded[16];
    std::memset(guarded, '#', sizeof guarded);
    // With a size of 6 the buffer takes "QORHT" and its terminator, so guarded[6] must keep its
    // '#'.
    file = qor::OpenIntFile("HT", guarded, 6, 4294967295u);
    if (file != nullptr) {
        std::fclose(file);
    }
    EXPECT_STREQ(guarded, "QORHT");
    EXPECT_EQ(guarded[6], '#');
}

} // namespace
