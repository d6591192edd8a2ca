// The simulated controller's protocol behaviour, driven frame by frame with
// a recording sender and explicit times.
#include "controller.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace htsim {
namespace {

// The same two stations again: 01:02 without an office, and 01:03:05 with office 05.
const StationAddress kA{0x01, 0x02, -1};
const StationAddress kB{0x01, 0x03, 0x05};

// Keeps every frame the controller sends, ignoring the send time, and counts Abandon calls so a
// test can see an answer being dropped.
struct RecordingSender : Sender {
    std::vector<std::string> sent;
    int abandoned = 0;
    void Send(const std::string &frame, Micros) override { sent.push_back(frame); }
    void Abandon() override { ++abandoned; }
};

// Builds a host telegram: STX, '0', the office only when the station has one, the loop, the unit,
// 0000 and the body, then two hex digits of Checksum over everything after STX, then CR. For kA
// with body 1701, the summed text is 0010200001701.
std::string Telegram(const StationAddress &station, const std::string &body) {
    std::string inner = "0";
    if (station.office >= 0) {
        inner += Hex(static_cast<uint32_t>(station.office), 2);
    }
    inner += Hex(station.loop, 2) + Hex(station.unit, 2) + "0000" + body;
    return std::string(1, kStx) + inner + Hex(Checksum(inner), 2) + kCr;
}

std::string Enq(const StationAddress &station) {
    // The literal is split in two because \x05 followed directly by 0 would be read as the single
    // escape \x050. The poll itself carries no loop or unit.
    std::string out = "\x05"
                      "0";
    if (station.office >= 0) {
        out += Hex(static_cast<uint32_t>(station.office), 2);
    }
    return out + "1\r";
}

class ControllerTest : public ::testing::Test {
protected:
    // There are no faults and no scan time unless a derived fixture passes them, and tracing is
    // off.
    explicit ControllerTest(FaultRates rates = FaultRates{}, Micros scan = 0)
        : faults_(rates), trace_(false, stderr, 0),
          controller_({kA, kB}, memories_, faults_, sender_, trace_, scan) {}

    // Sends a frame and returns what the controller answered (empty: silence).
    std::string Say(const std::string &bytes, Micros now = 0) {
        // A fresh assembler on each call means a half frame from one call never joins the next.
        // Each complete frame reaches OnFrame at the given time, and at most one reply is
        // expected.
        sender_.sent.clear();
        FrameAssembler assembler;
        for (char c : bytes) {
            if (auto frame = assembler.Push(c)) {
                controller_.OnFrame(*frame, now);
            }
        }
        EXPECT_LE(sender_.sent.size(), 1u);
        return sender_.sent.empty() ? "" : sender_.sent.front();
    }
    // A whole exchange: telegram, ACK expected, one ENQ; returns the answer.
    std::string Exchange(const StationAddress &station, const std::string &body) {
        // The telegram must be ACKed before the ENQ fetches its response.
        EXPECT_EQ(Say(Telegram(station, body)), BuildAck(station)) << body;
        return Say(Enq(station));
    }
    std::string Response(const StationAddress &station, uint8_t code, uint8_t command,
                         const std::string &data = "") {
        return BuildResponse(station, code, command, data);
    }

    std::vector<Memory> memories_;
    Faults faults_;
    RecordingSender sender_;
    Trace trace_;
    // This member is declared last so that memories_, faults_, sender_ and trace_, which it is
    // given, are built first.
    Controller controller_;
};

TEST_F(ControllerTest, RefusesBadTelegramsWithTheirNakCode) {
    std::string badSum = Telegram(kA, "400A00001001");
    // The first checksum digit sits before the second digit and the CR. Switching it between 0 and
    // 1 keeps it a hex digit but makes the sum wrong.
    badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
    // A NAK is NAK, the office if any, a two-digit code and CR. Here 02 is for the checksum, 03
    // for a body one digit short and 05 for the unknown command 99; for kB the office 05 comes
    // before the code.
    EXPECT_EQ(Say(badSum), "\x15"
                           "02\r");
    EXPECT_EQ(Say(Telegram(kA, "400A0000100")), "\x15"
                                                "03\r");
    EXPECT_EQ(Say(Telegram(kA, "990A00001001")), "\x15"
                                                 "05\r");
    EXPECT_EQ(Say(Telegram(kB, "990A00001001")), "\x15"
                                                 "0505\r");
    // Nothing was accepted, so a poll is out of turn.
    EXPECT_EQ(Say(Enq(kA)), "");
}

// A driver that drifts to lower-case hex is caught at once, whichever part
// of the telegram drifted, and every refusal is counted by its reason.
TEST_F(ControllerTest, LowerCaseTelegramsAreRefusedAsAsciiErrorsAndCounted) {
    EXPECT_EQ(Say(Telegram(kA, "a00A00001001")), "\x15"
                                                 "06\r");
    EXPECT_EQ(Say(Telegram(kB, "A20C000100020000ffff")), "\x15"
                                                         "0506\r");
    std::string lowerHeader = Telegram(StationAddress{0x0A, 0x0B, -1}, "1701");
    // Index 0 is STX and index 1 the leading 0, so indices 3 and 5 are the letters of loop 0A and
    // unit 0B.
    lowerHeader[3] = 'a';
    lowerHeader[5] = 'b';
    // The checksum is recomputed over the changed text, between STX and the old checksum, so lower
    // case is the only fault.
    const std::string checksum = Hex(Checksum(lowerHeader.substr(1, lowerHeader.size() - 4)), 2);
    lowerHeader.replace(lowerHeader.size() - 3, 2, checksum);
    std::vector<Memory> otherMemories;
    // A separate controller whose station has letters in its address, which neither fixture
    // station has.
    Controller other({StationAddress{0x0A, 0x0B, -1}}, otherMemories, faults_, sender_, trace_, 0);
    sender_.sent.clear();
    FrameAssembler assembler;
    for (char c : lowerHeader) {
        if (auto frame = assembler.Push(c)) {
            other.OnFrame(*frame, 0);
        }
    }
    EXPECT_EQ(sender_.sent, std::vector<std::string>{"\x15"
                                                     "06\r"});
    EXPECT_EQ(other.traffic().Refused(Refusal::Ascii), 1u);

    // Nothing was executed: the memory is as it was and a poll is out of turn.
    uint16_t word = 1;
    ASSERT_TRUE(memories_[1].GetWord(kWordsM, 0x01, word));
    EXPECT_EQ(word, 0);
    EXPECT_EQ(Say(Enq(kA)), "");

    std::string badSum = Telegram(kA, "A00A00001001");
    badSum[badSum.size() - 2] ^= 1;
    EXPECT_EQ(Say(badSum), "\x15"
                           "02\r");
    EXPECT_EQ(Say(Telegram(kA, "A00A0000100")), "\x15"
                                                "03\r");
    EXPECT_EQ(Say(Telegram(kA, "990A00001001")), "\x15"
                                                 "05\r");
    EXPECT_EQ(Exchange(kA, "1701"), Response(kA, 0, 0x17));
    const Traffic &traffic = controller_.traffic();
    // Two ASCII refusals land here, for the lower-case body and data. The header refusal was
    // counted by the other controller.
    EXPECT_EQ(traffic.Refused(Refusal::Ascii), 2u);
    EXPECT_EQ(traffic.Refused(Refusal::Checksum), 1u);
    EXPECT_EQ(traffic.Refused(Refusal::Framing), 1u);
    EXPECT_EQ(traffic.Refused(Refusal::Command), 1u);
    EXPECT_EQ(traffic.Refused(), 5u);
    EXPECT_EQ(traffic.received, 8u); // seven telegrams and one poll unanswered, one answered
    EXPECT_EQ(traffic.served, 7u);   // five NAKs, the ACK and the response
}

TEST_F(ControllerTest, OtherStationsAndOtherOfficesGetSilence) {
    // A unit or an office that matches neither station gets no answer at all, not even a NAK.
    EXPECT_EQ(Say(Telegram(StationAddress{0x01, 0x04, -1}, "1701")), "");
    EXPECT_EQ(Say(Telegram(StationAddress{0x01, 0x03, 0x06}, "1701")), "");
    EXPECT_EQ(Say(Telegram(kB, "1701")), BuildAck(kB));
    EXPECT_EQ(Say(Enq(kA)), "");                               // no office: not B
    EXPECT_EQ(Say(Enq(StationAddress{0x01, 0x03, 0x06})), ""); // office 06: not B
    EXPECT_EQ(Say(Enq(kB)), Response(kB, 0, 0x17));
}

TEST(ControllerHeaderTest, LongHeaderThatBeginsLikeAShortOneGoesToTheOfficeStation) {
    // Office 01, loop 02, unit 00 reads "0 01 02 00 0000", which begins
    // like the short header "0 01 02 0000" of loop 01, unit 02.
    const StationAddress shortOne{0x01, 0x02, -1};
    const StationAddress longOne{0x02, 0x00, 0x01};
    std::vector<Memory> memories;
    Faults faults{FaultRates{}};
    RecordingSender sender;
    Trace trace(false, stderr, 0);
    Controller controller({shortOne, longOne}, memories, faults, sender, trace, 0);
    FrameAssembler assembler;
    // Both telegrams go through one assembler, the long one first, and each must be ACKed for its
    // own station.
    for (const std::string &bytes : {Telegram(longOne, "1701"), Telegram(shortOne, "1701")}) {
        for (char c : bytes) {
            if (auto frame = assembler.Push(c)) {
                controller.OnFrame(*frame, 0);
            }
        }
    }
    EXPECT_EQ(sender.sent, (std::vector<std::string>{BuildAck(longOne), BuildAck(shortOne)}));
}

TEST_F(ControllerTest, CommandsWithOccupationNeedTheReadOccupation) {
    ASSERT_TRUE(memories_[0].SetWord(kWordsR, 0x10, 0x1234));
    // Without the read occupation, 40 and 42 are answered with kResponseNotOccupied, while A0
    // reads regardless.
    EXPECT_EQ(Exchange(kA, "400A00001001"), Response(kA, kResponseNotOccupied, 0x40));
    EXPECT_EQ(Exchange(kA, "420A000010015555"), Response(kA, kResponseNotOccupied, 0x42));
    EXPECT_EQ(Exchange(kA, "A00A00001001"), Response(kA, 0, 0xA0, "1234"));
    // 1701 is the forced release and 1601 takes the occupation; 1600 later gives it back.
    EXPECT_EQ(Exchange(kA, "1701"), Response(kA, 0, 0x17));
    EXPECT_EQ(Exchange(kA, "1601"), Response(kA, 0, 0x16));
    EXPECT_TRUE(controller_.ReadOccupied(0));
    EXPECT_FALSE(controller_.ReadOccupied(1)); // per station
    EXPECT_EQ(Exchange(kA, "400A00001001"), Response(kA, 0, 0x40, "1234"));
    EXPECT_EQ(Exchange(kA, "1600"), Response(kA, 0, 0x16));
    EXPECT_EQ(Exchange(kA, "400A00001001"), Response(kA, kResponseNotOccupied, 0x40));
    EXPECT_EQ(Exchange(kA, "1601"), Response(kA, 0, 0x16));
    EXPECT_EQ(Exchange(kA, "1701"), Response(kA, 0, 0x17)); // forced release frees it
    EXPECT_FALSE(controller_.ReadOccupied(0));
}

// A restart from the control channel: occupation lost, as after a power
// cycle; the memory kept unless cold. Occupations and forced releases are
// counted per station, so that tests see whether a host forced one.
TEST_F(ControllerTest, RestartLosesTheOccupationAndColdAlsoTheMemory) {
    struct Case {
        std::optional<size_t> station;
        bool cold;
        bool aOccupied, bOccupied;
        uint16_t aWord, bWord;
    };
    // The cases are a warm restart of all, a warm restart of A only, a cold restart of B only and
    // a cold restart of all. A is restarted in cases one, two and four and B in one, three and
    // four, so each ends with 3.
    const Case cases[] = {
        {std::nullopt, false, false, false, 0x1234, 0x5678},
        {0, false, false, true, 0x1234, 0x5678},
        {1, true, true, false, 0x1234, 0},
        {std::nullopt, true, false, false, 0, 0},
    };
    // Each case forces a release and occupies again on both stations, so both counters end equal
    // to the number of cases.
    uint64_t releases = 0;
    for (const Case &c : cases) {
        for (const StationAddress &station : {kA, kB}) {
            ASSERT_EQ(Exchange(station, "1701"), Response(station, 0, 0x17));
            ASSERT_EQ(Exchange(station, "1601"), Response(station, 0, 0x16));
        }
        ++releases;
        ASSERT_TRUE(memories_[0].SetWord(kWordsR, 0x10, 0x1234));
        ASSERT_TRUE(memories_[1].SetWord(kWordsR, 0x10, 0x5678));
        controller_.Restart(c.station, c.cold);
        EXPECT_EQ(controller_.ReadOccupied(0), c.aOccupied);
        EXPECT_EQ(controller_.ReadOccupied(1), c.bOccupied);
        uint16_t word = 0;
        ASSERT_TRUE(memories_[0].GetWord(kWordsR, 0x10, word));
        EXPECT_EQ(word, c.aWord);
        ASSERT_TRUE(memories_[1].GetWord(kWordsR, 0x10, word));
        EXPECT_EQ(word, c.bWord);
        // An occupied A reads its word back, which is 0000 after a cold restart; otherwise the
        // read is refused as not occupied.
        std::string expected = c.aOccupied ? Response(kA, 0, 0x40, c.aWord == 0 ? "0000" : "1234")
                                           : Response(kA, kResponseNotOccupied, 0x40);
        EXPECT_EQ(Exchange(kA, "400A00001001"), expected);
    }
    const Traffic &traffic = controller_.traffic();
    EXPECT_EQ(traffic.forcedReleases, std::vector<uint64_t>({releases, releases}));
    EXPECT_EQ(traffic.occupations, std::vector<uint64_t>({releases, releases}));
    EXPECT_EQ(traffic.restarts, std::vector<uint64_t>({3, 3}));
}

TEST_F(ControllerTest, WritesLandInMemoryAndReadsComeBack) {
    // The write reaches only kB's memory, at word 0x101 of M.
    EXPECT_EQ(Exchange(kB, "A20C000100020000FFFF"), Response(kB, 0, 0xA2));
    uint16_t word = 0;
    ASSERT_TRUE(memories_[1].GetWord(kWordsM, 0x101, word));
    EXPECT_EQ(word, 0xFFFF);
    ASSERT_TRUE(memories_[0].GetWord(kWordsM, 0x101, word));
    EXPECT_EQ(word, 0) << "each station has a memory of its own";
    EXPECT_EQ(Exchange(kB, "A004001010" + std::string("10")), Response(kB, 0, 0xA0, "FFFF"));
    // These two requests get response code 02 and no data.
    EXPECT_EQ(Exchange(kB, "A00C0100000" + std::string("1")), Response(kB, 0x02, 0xA0));
    EXPECT_EQ(Exchange(kB, "A2060000000180"), Response(kB, 0x02, 0xA2));
}

TEST_F(ControllerTest, HostNakDropsTheAnswerAndAnotherTelegramReplacesIt) {
    ASSERT_EQ(Say(Telegram(kA, "1701")), BuildAck(kA));
    const int before = sender_.abandoned;
    // A host NAK right after the ACK brings no reply, and the pending answer is abandoned.
    EXPECT_EQ(Say("\x15"
                  "0FF\r"),
              "");
    EXPECT_GT(sender_.abandoned, before);
    // With the answer dropped, a poll gets NAK 05.
    EXPECT_EQ(Say(Enq(kA)), "\x15"
                            "05\r");
    ASSERT_EQ(Say(Telegram(kA, "1701")), BuildAck(kA));
    // A second telegram before the poll replaces the first one's answer, so the poll returns the
    // A0 read and not the 1701 response.
    ASSERT_EQ(Say(Telegram(kA, "A00A00001001")), BuildAck(kA));
    EXPECT_EQ(Say(Enq(kA)), Response(kA, 0, 0xA0, "0000"));
    EXPECT_EQ(Say(Enq(kA)), "\x15"
                            "05\r"); // answered already
}

class ScanTimeTest : public ControllerTest {
protected:
    // Every answer becomes ready 30 ms after its telegram.
    ScanTimeTest() : ControllerTest(FaultRates{}, 30 * kMillisecond) {}
};

TEST_F(ScanTimeTest, PollsGetEotUntilTheScanIsOver) {
    ASSERT_EQ(Say(Telegram(kA, "1701"), 1000 * kMillisecond), BuildAck(kA));
    // Until then polls get EOT; at exactly 1030 ms the answer is ready.
    EXPECT_EQ(Say(Enq(kA), 1000 * kMillisecond), BuildEot(kA));
    EXPECT_EQ(Say(Enq(kA), 1029 * kMillisecond), BuildEot(kA));
    EXPECT_EQ(Say(Enq(kA), 1030 * kMillisecond), Response(kA, 0, 0x17));
}

// Rates with this one fault at probability 1 and all others left at their default.
FaultRates Always(Fault fault) {
    FaultRates rates;
    rates[fault] = 1.0;
    return rates;
}

class BusyTest : public ControllerTest {
protected:
    BusyTest() : ControllerTest(Always(Fault::Busy)) {}
};

TEST_F(BusyTest, BusyExecutesNothing) {
    // Busy answers carry kResponseBusy, and neither the write nor the occupation is carried out.
    EXPECT_EQ(Exchange(kA, "A20A000010011234"), Response(kA, kResponseBusy, 0xA2));
    EXPECT_EQ(Exchange(kA, "1601"), Response(kA, kResponseBusy, 0x16));
    EXPECT_FALSE(controller_.ReadOccupied(0));
    uint16_t word = 1;
    ASSERT_TRUE(memories_[0].GetWord(kWordsR, 0x10, word));
    EXPECT_EQ(word, 0);
}

class ExtraEotTest : public ControllerTest {
protected:
    ExtraEotTest() : ControllerTest(Always(Fault::ExtraEot)) {}
};

TEST_F(ExtraEotTest, ReadyAnswerComesAfterOneToThreeEots) {
    for (int round = 0; round < 8; ++round) {
        ASSERT_EQ(Say(Telegram(kA, "1701")), BuildAck(kA));
        int eots = 0;
        std::string answer;
        // The cap of 10 ends the loop if the EOTs never stop.
        while ((answer = Say(Enq(kA))) == BuildEot(kA) && eots < 10) {
            ++eots;
        }
        EXPECT_GE(eots, 1);
        EXPECT_LE(eots, 3);
        EXPECT_EQ(answer, Response(kA, 0, 0x17));
    }
}

class NakFaultTest : public ControllerTest {
protected:
    NakFaultTest() : ControllerTest(Always(Fault::Nak)) {}
};

TEST_F(NakFaultTest, RefusedTelegramIsNotExecuted) {
    const std::string answer = Say(Telegram(kA, "A20A000010011234"));
    // For kA, which has no office, a NAK is four bytes: NAK, a two-digit code and CR. The code is
    // not checked here.
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[0], kNak);
    uint16_t word = 1;
    ASSERT_TRUE(memories_[0].GetWord(kWordsR, 0x10, word));
    EXPECT_EQ(word, 0);
    // The poll gets nothing because no telegram was accepted.
    EXPECT_EQ(Say(Enq(kA)), "");
}

class OverlongTest : public ControllerTest {
protected:
    OverlongTest() : ControllerTest(Always(Fault::Overlong)) {}
};

TEST_F(OverlongTest, AnswerIsReplacedBySixHundredCharactersWithoutCr) {
    ASSERT_EQ(Say(Telegram(kA, "1701")), BuildAck(kA));
    const std::string answer = Say(Enq(kA));
    // The answer is kMaxFrame bytes, starts with STX and contains no CR anywhere.
    EXPECT_EQ(answer.size(), kMaxFrame);
    EXPECT_EQ(answer[0], kStx);
    EXPECT_EQ(answer.find(kCr), std::string::npos);
}

} // namespace
} // namespace htsim
