// What a UART with other settings makes of a line: the same settings pass
// everything, a wrong parity or speed yields NULs and other characters, as
// the bit times say.
#include "mismatch/misread.h"

#include <gtest/gtest.h>

#include <string>

using htsim::LineFormat;
using htsim::Misread;
using htsim::ParseHostLine;

namespace {

LineFormat Format(long baud, int dataBits, char parity, int stopBits) {
    LineFormat format;
    format.baud = baud;
    format.dataBits = dataBits;
    format.parity = parity;
    format.stopBits = stopBits;
    return format;
}

std::string AllCharacters(int dataBits) {
    std::string all;
    for (int c = 0; c < (1 << dataBits); ++c) {
        all += static_cast<char>(c);
    }
    return all;
}

TEST(MisreadTest, TheSameSettingsPassEveryCharacter) {
    for (const LineFormat &format : {Format(19200, 7, 'E', 1), Format(9600, 8, 'N', 1),
                                     Format(19200, 7, 'O', 2), Format(1200, 5, 'M', 1)}) {
        const std::string all = AllCharacters(format.dataBits);
        EXPECT_EQ(Misread(all, format, format), all) << format.baud << " " << format.parity;
    }
}

TEST(MisreadTest, WrongSettingsGiveNulsAndOtherCharacters) {
    struct Case {
        const char *what;
        std::string sent;
        LineFormat sender;
        LineFormat receiver;
        std::string read;
    } cases[] = {
        // Odd parity against even: every parity bit is wrong.
        {"odd read as even",
         "\x02"
         "0A\r",
         Format(19200, 7, 'O', 1), Format(19200, 7, 'E', 1), std::string(4, '\0')},
        // A mark bit is right only where even parity wants a one: STX (one
        // bit set) and CR (three) pass, '0' (two) and 'A' (two) do not.
        {"mark read as even",
         "\x02"
         "0A\r",
         Format(19200, 7, 'M', 1), Format(19200, 7, 'E', 1), std::string("\x02\0\0\r", 4)},
        // At half the speed each receiver bit is two sender bits: NUL's
        // start bit and data 0 to 2 are low, the rest of the samples high.
        {"half the speed", std::string(1, '\0'), Format(19200, 8, 'N', 1), Format(9600, 8, 'N', 1),
         "\xF8"},
        // At twice the speed the stop bit is sampled in the low data bits.
        {"twice the speed", std::string(1, '\0'), Format(19200, 8, 'N', 1),
         Format(38400, 8, 'N', 1), std::string(1, '\0')},
        // Eight data bits read as seven with parity: the eighth data bit is
        // taken for the parity bit, right for 'A' (two ones in the low seven,
        // eighth bit 0) and for 0xC3 (three ones, eighth bit 1), wrong for
        // 'C' (three ones, eighth bit 0).
        {"8N1 read as 7E1",
         "A\xC3"
         "C",
         Format(19200, 8, 'N', 1), Format(19200, 7, 'E', 1), std::string("AC\0", 3)},
        {"nothing sent", "", Format(19200, 7, 'E', 1), Format(9600, 7, 'O', 1), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Misread(c.sent, c.sender, c.receiver), c.read) << c.what;
    }
}

TEST(MisreadTest, HostLineSettingsAreRead) {
    LineFormat format;
    ASSERT_TRUE(ParseHostLine("9600:7O1", format));
    EXPECT_EQ(format.baud, 9600);
    EXPECT_EQ(format.dataBits, 7);
    EXPECT_EQ(format.parity, 'O');
    EXPECT_EQ(format.stopBits, 1);
    ASSERT_TRUE(ParseHostLine("115200:8N2", format));
    EXPECT_EQ(format.baud, 115200);
    EXPECT_EQ(format.stopBits, 2);
    for (const char *bad : {"9600", "9600:", "9600:7X1", "9600:9E1", "9600:7E3", "x:7E1", ":7E1",
                            "9600:7E1x", "10:7E1", "96x0:7E1"}) {
        EXPECT_FALSE(ParseHostLine(bad, format)) << bad;
    }
}

} // namespace
