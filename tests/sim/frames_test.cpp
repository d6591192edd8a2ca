// The simulator's framing: checksum, assembly of the host's byte stream,
// telegram checks and the answers' layout.
#include "frames.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cctype>

namespace htsim {
namespace {

// Two stations: the third field is the office, and -1 means none. kShort's headers therefore carry
// no office digits, while kOffice's carry 05.
const StationAddress kShort{0x01, 0x02, -1};
const StationAddress kOffice{0x00, 0x03, 0x05};

// Builds a well-formed host telegram so that cases need only a body. It is STX, then '0', then the
// office as two hex digits when it is not negative, then loop, unit, "0000" and the body, then the
// two-digit checksum and CR. For kShort and body "1701" the text between STX and checksum is
// "0010200001701".
std::string Telegram(const StationAddress &station, const std::string &body) {
    std::string inner = "0";
    if (station.office >= 0) {
        inner += Hex(static_cast<uint32_t>(station.office), 2);
    }
    inner += Hex(station.loop, 2) + Hex(station.unit, 2) + "0000" + body;
    // The checksum is taken over inner alone, so the STX and CR that frame it are outside the sum.
    return std::string(1, kStx) + inner + Hex(Checksum(inner), 2) + kCr;
}

// These telegrams are written out with their checksums, so they pin the checksum and the layout
// without going through the Telegram helper. The read's body 400A00001001 splits as command 40,
// memory 0A, a six-digit address 000010 and a two-digit count 01, which is what the expectations
// below check.
TEST(FramesTest, HostTelegramsWithKnownChecksumsAreAccepted) {
    Request request;
    // A read of one word, a write of one bit with an office, an occupation.
    const std::string read = "\x02"
                             "001020000400A00001001"
                             "0A\r";
    ASSERT_TRUE(AddressedTo(read, kShort));
    ASSERT_EQ(ParseTelegram(read, kShort, request), TelegramFault::None);
    EXPECT_EQ(request.kind, RequestKind::Read);
    EXPECT_EQ(request.command, 0x40);
    EXPECT_EQ(request.memory, 0x0A);
    EXPECT_EQ(request.address, 0x10u);
    EXPECT_EQ(request.count, 1u);

    // An office makes the header two digits longer: 0, office 05, loop 00, unit 03, then 0000. The
    // body A2 03 000123 01 carries one data byte, 80, after the count.
    const std::string write = "\x02"
                              "00500030000A20300012301"
                              "80"
                              "DD\r";
    ASSERT_TRUE(AddressedTo(write, kOffice));
    // kShort refuses the same bytes, because its header has no office.
    ASSERT_FALSE(AddressedTo(write, kShort));
    ASSERT_EQ(ParseTelegram(write, kOffice, request), TelegramFault::None);
    EXPECT_EQ(request.kind, RequestKind::Write);
    EXPECT_EQ(request.command, 0xA2);
    EXPECT_EQ(request.memory, 0x03);
    EXPECT_EQ(request.address, 0x123u);
    EXPECT_EQ(request.data, "80");

    // A body of only 1601 parses as an occupation read.
    const std::string occupy = "\x02"
                               "0010200001601"
                               "7B\r";
    ASSERT_EQ(ParseTelegram(occupy, kShort, request), TelegramFault::None);
    EXPECT_EQ(request.kind, RequestKind::ReadOccupation);
}

// Each case isolates one fault. The cases that carry two faults fix which check runs first: the
// checksum before the lower-case check, and the lower-case check before the framing check.
TEST(FramesTest, TelegramFaultsInCheckingOrder) {
    struct Case {
        std::string telegram;
        TelegramFault expected;
    };
    std::string badSum = Telegram(kShort, "400A00001001");
    // Index size-1 is the CR, so this flips the low bit of the second checksum digit, and the sum
    // no longer matches.
    badSum[badSum.size() - 2] ^= 1;
    std::string changedBody = Telegram(kShort, "400A00001001");
    // Index 12 is the third body character, the first digit of memory 0A. The body stays well
    // formed, but its sum differs.
    changedBody[12] = '1'; // one character changed, checksum left as it was
    std::string lowerUnsummed = Telegram(kShort, "A00A00001001");
    // Index 15 is the sixth body character, a '0'. Replacing it with 'c' leaves text that is both
    // lower case and wrongly summed, and the expected Checksum fault shows that the sum is checked
    // before the case.
    lowerUnsummed[15] = 'c';
    const Case cases[] = {
        {badSum, TelegramFault::Checksum},
        {changedBody, TelegramFault::Checksum},
        {"\x02"
         "0010200004\r",
         TelegramFault::Checksum}, // too short for a checksum
        // A lower-case hex digit anywhere, its checksum right for it.
        {Telegram(kShort, "400a00001001"), TelegramFault::Ascii},
        {Telegram(kShort, "420A00001001abcd"), TelegramFault::Ascii},
        {lowerUnsummed, TelegramFault::Checksum},                // the checksum goes first
        {Telegram(kShort, "400a0000100"), TelegramFault::Ascii}, // before the framing check
        {Telegram(kShort, "400A0000100"), TelegramFault::Framing},
        {Telegram(kShort, "400A0000100100"), TelegramFault::Framing},
        {Telegram(kShort, "400A0000G001"), TelegramFault::Framing},
        {Telegram(kShort, "420A00001002123456"), TelegramFault::Framing}, // 3 of 4 digits
        {Telegram(kShort, "420A0000100112345"), TelegramFault::Framing},  // one too many
        {Telegram(kShort, "420A000010011G34"), TelegramFault::Framing},
        {Telegram(kShort, "42020000100900"), TelegramFault::Framing}, // 9 bits need 2 bytes
        {Telegram(kShort, "17011"), TelegramFault::Framing},
        {Telegram(kShort, "X0"), TelegramFault::Framing},
        {Telegram(kShort, ""), TelegramFault::Framing},
        {Telegram(kShort, "1602"), TelegramFault::UnknownCommand},
        {Telegram(kShort, "1700"), TelegramFault::UnknownCommand},
        {Telegram(kShort, "410A00001001"), TelegramFault::UnknownCommand},
        {Telegram(kShort, "4202000010098000"), TelegramFault::None},
        {Telegram(kShort, "4207000010011234"), TelegramFault::None}, // refused by response code
    };
    // Each case gets a fresh Request, so fields left by an earlier parse cannot carry into the
    // next. Visible makes the control bytes readable in a failure message.
    for (const Case &c : cases) {
        Request request;
        EXPECT_EQ(ParseTelegram(c.telegram, kShort, request), c.expected) << Visible(c.telegram);
    }
}

TEST(FramesTest, HeaderNamesExactlyOneStation) {
    const std::string telegram = Telegram(kShort, "400A00001001");
    EXPECT_TRUE(AddressedTo(telegram, kShort));
    // A header in lower case still names its station, which then refuses it.
    const StationAddress hexLetters{0x0A, 0xBC, 0xDE};
    std::string lower = Telegram(hexLetters, "1701");
    // Indices 1 to 7 hold the leading '0' and the office, loop and unit digits DE, 0A and BC, so
    // only the header is lowered.
    for (size_t i = 1; i < 8; ++i) {
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    EXPECT_TRUE(AddressedTo(lower, hexLetters));
    EXPECT_FALSE(AddressedTo(lower, StationAddress{0x0A, 0xBC, 0xDF}));
    // Cut to nine bytes, the frame still holds every header digit, yet it is no longer taken as
    // addressed.
    EXPECT_FALSE(AddressedTo(lower.substr(0, 9), hexLetters));
    EXPECT_FALSE(AddressedTo(telegram, StationAddress{0x01, 0x03, -1}));
    EXPECT_FALSE(AddressedTo(telegram, StationAddress{0x02, 0x02, -1}));
    // Read as an office header, the short header's digits 0 01 02 00 would name office 01, loop
    // 02, unit 00, which is exactly this station. This case checks that AddressedTo still tells
    // the two layouts apart.
    EXPECT_FALSE(AddressedTo(telegram, StationAddress{0x02, 0x00, 0x01}));
}

// A limit of 16 bytes per frame. A stray byte before an ENQ becomes a Noise frame, and an STX
// frame interrupted by a NAK is emitted as Noise. An STX frame of 17 bytes without a CR comes out
// as an Overlong frame of 16 bytes, and the bytes up to its CR are then dropped.
TEST(FramesTest, AssemblerCutsTheStreamIntoFrames) {
    FrameAssembler assembler(16);
    std::vector<Frame> frames;
    const std::string stream = std::string("x") +
                               "\x05"
                               "01\r" +
                               "\x02"
                               "0012" +
                               "\x15"
                               "0FF\r" +
                               "\x02"
                               "0123456789ABCDEF" +
                               "GH\r" +
                               "\x05"
                               "0051\r";
    // Push takes one byte at a time and returns a frame only when a boundary completes one, so
    // frames are collected in the order they end.
    for (char c : stream) {
        if (auto frame = assembler.Push(c)) {
            frames.push_back(*frame);
        }
    }
    // Six frames: noise, ENQ, cut-off STX, NAK, overlong, ENQ.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].kind, FrameKind::Noise);
    EXPECT_EQ(frames[0].bytes, "x");
    EXPECT_EQ(frames[1].kind, FrameKind::Enq);
    EXPECT_EQ(frames[1].bytes, "\x05"
                               "01\r");
    EXPECT_EQ(frames[2].kind, FrameKind::Noise); // cut short by the NAK
    EXPECT_EQ(frames[2].bytes, "\x02"
                               "0012");
    EXPECT_EQ(frames[3].kind, FrameKind::Nak);
    EXPECT_EQ(frames[4].kind, FrameKind::Overlong);
    EXPECT_EQ(frames[4].bytes.size(), 16u);
    EXPECT_EQ(frames[5].kind, FrameKind::Enq); // "GH\r" after the cut was discarded
}

// Without an office the code starts at index 9, after STX plus the eight characters 0, loop, unit
// and 000; with an office it starts at 11. The size is that index plus four code digits, the data,
// two sum digits and the CR. For kShort with data 1234 that is 9 + 4 + 4 + 2 + 1 = 20.
TEST(FramesTest, AnswersPutTheResponseCodeAtNineOrElevenWithAValidChecksum) {
    struct Case {
        StationAddress station;
        std::string data;
        size_t codeAt;
    };
    for (const Case &c : {Case{kShort, "", 9}, Case{kShort, "1234", 9}, Case{kOffice, "", 11},
                          Case{kOffice, "80C0", 11}}) {
        const std::string frame = BuildResponse(c.station, 0x05, 0x42, c.data);
        ASSERT_EQ(frame.size(), c.codeAt + 7 + c.data.size());
        EXPECT_EQ(frame.front(), kStx);
        EXPECT_EQ(frame.back(), kCr);
        EXPECT_EQ(frame.substr(1, 1), "0");
        EXPECT_EQ(frame.substr(c.codeAt, 4), "0542");
        EXPECT_EQ(frame.substr(c.codeAt + 4, c.data.size()), c.data);
        // The sum covers everything after the STX and before the two sum digits, the same span the
        // Telegram helper sums.
        EXPECT_EQ(frame.substr(frame.size() - 3, 2),
                  Hex(Checksum(frame.substr(1, frame.size() - 4)), 2));
    }
    EXPECT_EQ(BuildResponse(kShort, 0, 0x40, "").substr(0, 9), "\x02"
                                                               "00102000");
    EXPECT_EQ(BuildResponse(kOffice, 0, 0x40, "").substr(0, 11), "\x02"
                                                                 "0050003000");
    // Control answers carry the office digits right after the control byte, and only when the
    // station has an office. A NAK's last two digits are the code passed in.
    EXPECT_EQ(BuildAck(kShort), "\x06\r");
    EXPECT_EQ(BuildAck(kOffice), "\x06"
                                 "05\r");
    EXPECT_EQ(BuildEot(kOffice), "\x04"
                                 "05\r");
    EXPECT_EQ(BuildNak(kShort, 2), "\x15"
                                   "02\r");
    EXPECT_EQ(BuildNak(kOffice, 3), "\x15"
                                    "0503\r");
}

// An ENQ poll is 0, an optional two-digit office, 1 and CR. EnqOffice gives the office, -1 when
// there is none, or nullopt for any other shape, such as 2 in place of 1, a leading 1, or a
// non-hex office. A host NAK is 0, an optional office, FF and CR, with the same kinds of result.
TEST(FramesTest, PollsAndHostNaksNameTheirOffice) {
    struct Case {
        std::string frame;
        std::optional<int> enq;
        std::optional<int> nak;
    };
    const Case cases[] = {
        {"\x05"
         "01\r",
         -1, std::nullopt},
        {"\x05"
         "0051\r",
         5, std::nullopt},
        {"\x05"
         "0AB1\r",
         0xAB, std::nullopt},
        {"\x05"
         "02\r",
         std::nullopt, std::nullopt},
        {"\x05"
         "11\r",
         std::nullopt, std::nullopt},
        {"\x05"
         "0G51\r",
         std::nullopt, std::nullopt},
        {"\x15"
         "0FF\r",
         std::nullopt, -1},
        {"\x15"
         "012FF\r",
         std::nullopt, 0x12},
        {"\x15"
         "0F\r",
         std::nullopt, std::nullopt},
        {"\x15"
         "0FG\r",
         std::nullopt, std::nullopt},
    };
    // Each frame goes through both functions, so a valid ENQ must give nullopt as a NAK and a
    // valid NAK must give nullopt as an ENQ.
    for (const Case &c : cases) {
        EXPECT_EQ(EnqOffice(c.frame), c.enq) << Visible(c.frame);
        EXPECT_EQ(HostNakOffice(c.frame), c.nak) << Visible(c.frame);
    }
}

// Known control bytes are shown by name, and other non-printing bytes, here 7F and 01, as two hex
// digits in angle brackets.
TEST(FramesTest, VisibleNamesControlCharacters) {
    EXPECT_EQ(Visible(std::string("\x02"
                                  "A\x04\x05\x06\x15\r\x7F\x01",
                                  9)),
              "<STX>A<EOT><ENQ><ACK><NAK><CR><7F><01>");
}

} // namespace
} // namespace htsim
