// What htpoll makes of what the driver said and parsed: the failure line
// from the driver's messages of one transaction, and the canonical text and
// ignored characters of a gate.
#include "diagnosis.h"
#include "gate_text.h"
#include "output.h"
#include "trace_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using htpoll::Diagnose;
using htpoll::Diagnosis;
using htpoll::FailureKind;

namespace {

// Checks how htpoll reads driver output and traces, each test being a table of cases run in a
// loop. Diagnose turns one transaction's QORHT driver messages, plus what was asked, into a
// failure kind, an attempt count and a sentence. Statistics and Output::NoisyLineWarning judge
// retries over many outcomes. CanonicalGate and IgnoredAddressCharacters check gate text, and
// TraceDecoder::Line and DecodeTrace turn trace lines into escaped, readable text. Repeated,
// Joined, TracedFrame and DecodeText build the inputs and capture the outputs; a TraceDecoder
// keeps state between lines, so the order of lines fed to one decoder matters.
std::vector<std::string> Repeated(const std::string &format, int attempts) {
    // One message per retry, numbered from 1 to attempts; zero or a negative count gives an empty
    // list.
    std::vector<std::string> messages;
    for (int retry = 1; retry <= attempts; ++retry) {
        // Formatted messages longer than 199 characters are cut short by snprintf, which is enough
        // for every driver line used here.
        char text[200];
        // The format must hold exactly one integer conversion, which receives the retry number.
        std::snprintf(text, sizeof text, format.c_str(), retry);
        messages.push_back(text);
    }
    return messages;
}

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string> &second) {
    // first is taken by value, so it can be appended to and returned without touching the caller's
    // list.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(HtpollDiagnosis, TheLastAttemptDecidesAndIsSaidInPlainWords) {
    // attempts is read from the last retry number in the messages. In the checksum case, eleven
    // ACK errors followed by "retry 12" give 12 attempts, while its damaged-frame count is 1,
    // because only one sum check message appears.
    struct Case {
        const char *what;
        std::vector<std::string> messages;
        FailureKind kind;
        int attempts;
        std::string text;
    } cases[] = {
        {"silence, inside the occupation preamble",
         Joined(Repeated("QORHT> DoRead() Read task code ACK error, retry %d", 12),
                {"QORHT> DoRead() forced release failed for station 'C'",
                 "QORHT> Single Read() , ret val is 2"}),
         FailureKind::NoAnswer, 12,
         "occupying station C failed (forced release): no answer from station C (loop 02, unit "
         "09, office 05): 12 attempts, each waiting 500 ms for a reply"},
        {"a NAK names its code and text",
         Repeated("QORHT> DoRead() NAK received, sum check error, retry %d", 12), FailureKind::Nak,
         12,
         "station C refused the request with NAK 02 (sum check error), 12 attempts; damaged "
         "frames (bad checksum or framing) in 12 attempts: check line speed and parity on both "
         "ends, wiring and termination"},
        {"a NAK after the poll, with a code beyond the table",
         Repeated("QORHT> DoWrite() NAK received after ENQ,  error nr. 9, retry %d", 12),
         FailureKind::Nak, 12, "station C refused the request with NAK 09 (error 9), 12 attempts"},
        {"a response code ends at once",
         {"QORHT> DoRead() command 40h, resp comm 02h, ret code 3Ah, retry 1"},
         FailureKind::ResponseCode,
         1,
         "station C answered response code 02 to command 40: the address or memory type lies "
         "outside the controller's memory (check the gate against its memory sizes)"},
        {"a response code without a known meaning",
         {"QORHT> DoWrite() command 42h, resp comm 07h, ret code 3Ah, retry 1"},
         FailureKind::ResponseCode,
         1,
         "station C answered response code 07 to command 42"},
        {"code 04: the occupation is lost",
         {"QORHT> DoRead() command 40h, resp comm 04h, ret code 3Ch, retry 1"},
         FailureKind::OccupationLost,
         1,
         "station C is not occupied any more (response code 04): the controller was restarted or "
         "released it; occupy it anew with --warm-start C"},
        {"code 05 on every attempt",
         Repeated("QORHT> DoRead() command 40h, resp comm 05h, ret code 3Dh, retry %d", 12),
         FailureKind::Busy, 12, "station C busy (response code 05), 12 attempts"},
        {"a bad checksum reported by reception",
         Joined(Repeated("QORHT> DoRead() Read task code ACK error, retry %d", 11),
                {"QORHT> Receive() sum check error",
                 "QORHT> DoRead() Read response/EOT #1 error, retry 12"}),
         FailureKind::Checksum, 12,
         "replies from station C with a wrong checksum, 12 attempts; damaged frames (bad "
         "checksum or framing) in 1 attempt: check line speed and parity on both ends, wiring "
         "and termination"},
        {"EOT to every poll", Repeated("QORHT> DoRead() received > 10 EOT, retry %d", 12),
         FailureKind::Busy, 12,
         "station C had no response ready: EOT to all 10 polls (the polls are IFG = 30 ms "
         "apart; a controller that needs longer needs a larger IFG in the INT file), 12 "
         "attempts"},
        {"an answer without end fills the buffer: no silence",
         Joined(Repeated("QORHT> DoRead() Read task code ACK error, retry %d", 11),
                {"QORHT> Receive() message too long",
                 "QORHT> DoRead() Read response/EOT #1 error, retry 12"}),
         FailureKind::Length, 12,
         "replies from station C too long: no end of frame (CR) before the driver's receive "
         "buffer was full, 12 attempts"},
        {"stray characters where a frame begins are damage, not an unexpected reply",
         Joined(Repeated("QORHT> DoRead() Read task code ACK error, retry %d", 11),
                {"QORHT> Receive() received char 5Dh out of msg",
                 "QORHT> DoRead() received illegal msg i.s.o. ACK, retry 12"}),
         FailureKind::Length, 12,
         "replies from station C garbled (characters outside a frame), 12 attempts; damaged "
         "frames (bad checksum or framing) in 1 attempt: check line speed and parity on both "
         "ends, wiring and termination"},
        {"a whole reply of the wrong kind stays unexpected",
         {"QORHT> DoRead() received illegal msg i.s.o. ACK, retry 1",
          "QORHT> Single Read() , ret val is 2"},
         FailureKind::Other,
         1,
         "an unexpected reply (driver: QORHT> Single Read() , ret val is 2)"},
        {"a wrong length", Repeated("QORHT> DoRead() wrong length of received data, retry %d", 12),
         FailureKind::Length, 12,
         "replies from station C incomplete or of the wrong length, 12 attempts"},
        {"nothing goes out", Repeated("QORHT> DoWrite() Send task code error, retry %d", 12),
         FailureKind::NotSent, 12, "the port took no data (telegram not sent), 12 attempts"},
    };
    // Every case shares the same Asked, so the station letter, the 500 ms time-out, the 30 ms IFG
    // and the address are the values that show up in the expected sentences.
    for (const Case &c : cases) {
        // Labels any failing expectation with the case's description, since the loop alone would
        // not tell which row failed.
        SCOPED_TRACE(c.what);
        htpoll::Asked asked;
        asked.station = 'C';
        asked.timeoutMs = 500;
        asked.ifgMs = 30;
        // This address is expected back as "loop 02, unit 09, office 05" in the no-answer
        // sentence.
        asked.address = htpoll::StationAddressText(0x02, 0x09, 0x05);
        // true is passed for every case in this table, all of which expect a failure kind; the
        // success test below passes false.
        Diagnosis diagnosis = Diagnose(c.messages, true, asked);
        EXPECT_EQ(diagnosis.kind, c.kind);
        EXPECT_EQ(diagnosis.attempts, c.attempts);
        // The whole sentence is compared, so any change of wording in Diagnose needs the matching
        // row here to change.
        EXPECT_EQ(diagnosis.text, c.text);
    }
}

// The warning comes when the attempts beyond the first exceed 5 % of the
// transactions that succeeded, not at 5 % itself. Failed transactions count
// for nothing: their repeats tell of silence or a busy station, not noise.
TEST(HtpollStatistics, ANoisyLineIsOneWarningAboveFivePerCent) {
    struct Case {
        int transactions;
        int attemptsEach[2]; // the first transaction's, then every other's
        int failed;          // further transactions that failed after 12 attempts
        std::string warning; // "" for none
    } cases[] = {
        {20, {1, 1}, 0, ""},
        {20, {2, 1}, 0, ""}, // 1 in 20: 5 %
        {20,
         {3, 1},
         0,
         "warning: noisy line: 2 attempts beyond the first in 20 transactions that succeeded "
         "(10.0 %, more than 5 %); see the failure kinds above, and --decode a QORHT_TRACE for "
         "the frames"},
        {1,
         {12, 1},
         0,
         "warning: noisy line: 11 attempts beyond the first in 1 transactions that succeeded ..."},
        {0, {1, 1}, 0, ""},
        {0, {1, 1}, 1, ""},  // a silent station
        {20, {1, 1}, 4, ""}, // silent now and then, clean otherwise
        {20,
         {3, 1},
         4,
         "warning: noisy line: 2 attempts beyond the first in 20 transactions that succeeded "
         "(10.0 %, ..."},
    };
    // A fresh Statistics per case, so counts never carry over from one row to the next.
    for (const Case &c : cases) {
        htpoll::Statistics statistics;
        for (int i = 0; i < c.transactions; ++i) {
            htpoll::Outcome outcome;
            // The first transaction takes attemptsEach[0] and all the others take attemptsEach[1].
            // With {3, 1} over 20 transactions that gives 2 attempts beyond the first.
            outcome.attempts = c.attemptsEach[i == 0 ? 0 : 1];
            statistics.Add(outcome);
        }
        // Failed outcomes are added after the successes. They raise Retries() but, as the cases
        // show, never trigger the warning on their own.
        for (int i = 0; i < c.failed; ++i) {
            htpoll::Outcome outcome;
            // Only the failed outcomes set result, kind and attempts; the successful ones keep
            // Outcome's defaults apart from attempts.
            outcome.result = 2;
            outcome.kind = FailureKind::NoAnswer;
            outcome.attempts = 12;
            statistics.Add(outcome);
        }
        // Retries() counts attempts beyond the first over all outcomes, failed ones included. For
        // 20 transactions with {3, 1} and 4 failed: 4 * 11 + (3 - 1) + 19 * 0 = 46. The warning,
        // by contrast, speaks of only the 2 from the successes.
        EXPECT_EQ(statistics.Retries(),
                  static_cast<uint64_t>(
                      c.failed * 11 +
                      (c.transactions > 0
                           ? c.attemptsEach[0] - 1 + (c.transactions - 1) * (c.attemptsEach[1] - 1)
                           : 0)));
        // An empty string means no warning. Two boundaries are checked: 1 retry in 20 is exactly 5
        // % and stays silent, and 0 transactions gives none either.
        std::string warning = htpoll::Output::NoisyLineWarning(statistics);
        // A trailing " ..." in an expected warning marks it as a prefix, so only the text before
        // the dots is compared; rows without the dots, the empty ones included, must match whole.
        size_t dots = c.warning.find(" ...");
        if (dots == std::string::npos) {
            EXPECT_EQ(warning, c.warning);
        } else {
            EXPECT_EQ(warning.substr(0, dots), c.warning.substr(0, dots));
        }
    }
}

// A session piped into the decoder whole keeps htpoll's own lines; other
// text is no trace and is named as such.
TEST(HtpollTraceDecoder, HtpollsOwnOutputPassesThrough) {
    // Each pair is a line and whether htpoll should accept it as its own output. The gate lines
    // pass only when their gate text is canonical, so "AWR0001G" is refused.
    const std::pair<const char *, bool> cases[] = {
        {"htpoll: AWR00010: no answer from station A: 12 attempts", true},
        {"32: QORHT> ColdStart() port pts/2 opened, file handle 3", true},
        {"-- poll 3 at 2026-12-12T18:16:12.594Z", true},
        {"AWR00010         4660  0x1234", true},
        {"*WX00000            0  0x0000", true},
        {"ALR00020    305419896  0x12345678  written", true},
        {"AWR0001G         4660  0x1234", false}, // no canonical gate
        {"hello world", false},
        {"", false},
        {"12345", false},
    };
    for (const auto &c : cases) {
        // The line itself is streamed into the failure message, because the loop has no
        // SCOPED_TRACE.
        EXPECT_EQ(htpoll::IsHtpollOutput(c.first), c.second) << c.first;
    }
}

TEST(HtpollDiagnosis, ASuccessCountsTheAttemptsBeforeIt) {
    htpoll::Asked asked;
    asked.station = 'A';
    // No messages and no failure: the kind is None and the one attempt that succeeded counts.
    Diagnosis clean = Diagnose({}, false, asked);
    EXPECT_EQ(clean.kind, FailureKind::None);
    EXPECT_EQ(clean.attempts, 1);
    // Two retry messages before a success make the success the third attempt, and a success
    // carries no sentence.
    Diagnosis third =
        Diagnose(Repeated("QORHT> DoRead() Read task code ACK error, retry %d", 2), false, asked);
    EXPECT_EQ(third.kind, FailureKind::None);
    EXPECT_EQ(third.attempts, 3);
    EXPECT_TRUE(third.text.empty());
}

TEST(HtpollGateText, CanonicalTextParsesBackToTheSameGate) {
    // gate is brace-initialised in ParsedGate's field order. An empty canonical string is the
    // expected result when no gate text can express the gate.
    struct Case {
        htpoll::ParsedGate gate;
        const char *canonical;
    } cases[] = {
        {{'A', 8, 16, 15, 16}, "ABX00115"}, // abx00115
        {{'A', 8, 17, 0, 16}, "ABX00116"},  // bit 16 runs into the next word
        {{'A', 8, 22, 3, 16}, "ABX00199"},
        {{'A', 9, 0x10, 5, 16}, "ABY00105"},
        {{'A', 11, 1, 15, 16}, "ABL0001F"},
        {{'A', 2, 16, -1, 1}, "ABR00010"},
        {{'A', 5, 10, -1, 1}, "ABT00010"},    // decimal
        {{'A', 13, 100, -1, 16}, "ATC00100"}, // decimal
        {{'A', 14, 261, -1, 1}, "ADF00105"},
        {{'A', 10, 0x10, -1, 16}, "AWR00010"},
        {{'A', 16, 8, -1, 32}, "ALX00010"}, // the text holds the word address
        {{'*', 8, 0, -1, 16}, "*WX00000"},
        {{'A', 8, 0x17, 10, 16}, ""}, // would need bit number 122: no text says it
        {{'A', 6, 0, -1, 16}, ""},    // no such memory type
    };
    // SCOPED_TRACE takes the expected text, so the two rows that expect "" are told apart only by
    // the gate values in the failure output.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.canonical);
        EXPECT_EQ(htpoll::CanonicalGate(c.gate), c.canonical);
    }
}

TEST(HtpollGateText, CharactersTheAddressScanNeverReaches) {
    // Each pair is an address text and the characters the scan leaves unread. An empty result also
    // covers texts the scan rejects outright: a non-digit prefix, a wrong length, or a bit number
    // that meets a letter.
    const std::pair<const char *, const char *> cases[] = {
        {"AWR0001G", "G"}, {"AWR00010", ""},    {"AWR0X010", ""},  // the prefix is no digit
        {"AWR 0001", ""},  {"AWR12XYZ", "XYZ"}, {"ATC0001A", "A"}, // decimal
        {"ABX0011G", "G"}, {"ABX00115", ""},    {"ADF1005G", "G"},
        {"ADF1G005", ""}, // refused by the driver: the bit number meets the G
        {"AWR-0001", ""},  {"ALR0002 ", " "},   {"AWR0010", ""}, // not 8 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(htpoll::IgnoredAddressCharacters(c.first), c.second);
    }
}

} // namespace

// The decoder's time since the frame before, from the trace's UTC stamps,
// across the calendar's edges: a day, a month, a year, a leap day and a
// century year that is no leap year.
TEST(HtpollTraceDecoder, TimeBetweenFramesAcrossCalendarEdges) {
    // delta is the start of the second decoded line, up to and including " ms"; it is padded to a
    // fixed width, and wider values simply overrun the padding.
    struct Case {
        const char *before;
        const char *after;
        const char *delta;
    };
    // The rows cross a day, a month and a year. The century rows differ by a whole day: the year
    // divisible by 400 has a leap day, so 23:00 to midnight two days on is 25 h = 90000000 ms,
    // against 1 h = 3600000 ms in the other century year.
    const Case cases[] = {
        {"2026-12-12T18:04:05.123Z", "2026-12-12T18:04:05.323Z", "+   200.000 ms"},
        {"2026-12-12T23:59:59.990Z", "2026-12-13T00:00:00.010Z", "+    20.000 ms"},
        {"2026-04-30T23:59:59.999Z", "2026-05-01T00:00:00.000Z", "+     1.000 ms"},
        {"2026-12-31T23:59:59.500Z", "2027-01-01T00:00:00.250Z", "+   750.000 ms"},
        {"2028-02-28T23:59:59.999Z", "2028-02-29T00:00:00.000Z", "+     1.000 ms"},
        {"2028-02-29T23:59:59.999Z", "2028-03-01T00:00:00.000Z", "+     1.000 ms"},
        {"2027-02-28T23:00:00.000Z", "2027-03-01T00:00:00.000Z", "+3600000.000 ms"},
        {"2100-02-28T23:00:00.000Z", "2100-03-01T00:00:00.000Z", "+3600000.000 ms"},
        {"2000-02-28T23:00:00.000Z", "2000-03-01T00:00:00.000Z", "+90000000.000 ms"},
        {"1999-12-31T23:59:59.999Z", "2000-01-01T00:00:00.000Z", "+     1.000 ms"},
    };
    for (const Case &c : cases) {
        // A new decoder per case, so the first line of each pair always opens at zero.
        htpoll::TraceDecoder decoder;
        // The first frame has nothing before it and must read "+     0.000 ms", which is exactly
        // 14 characters.
        std::string first = decoder.Line(std::string(c.before) + " -> <ACK>");
        std::string second = decoder.Line(std::string(c.after) + " <- <ACK>");
        EXPECT_EQ(first.substr(0, 14), "+     0.000 ms") << c.before;
        // find(" ms") + 3 keeps the unit, so the comparison also checks the padding in front of
        // the number.
        EXPECT_EQ(second.substr(0, second.find(" ms") + 3), c.delta)
            << c.before << " to " << c.after;
    }
}

namespace {

// A frame as a trace shows it: STX, the text, its checksum, CR.
std::string TracedFrame(const std::string &inner) {
    // The checksum is the byte sum of the text, taken modulo 256. For "AB" that is 0x41 + 0x42 =
    // 0x83, written "83".
    unsigned sum = 0;
    for (char c : inner) {
        sum += static_cast<unsigned char>(c);
    }
    // Two hex digits and the terminator; masking with 0xFF ensures the value never needs more.
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFF);
    return "<STX>" + inner + checksum + "<CR>";
}

// What DecodeTrace makes of `input`: its status, output and messages.
struct Decoded {
    // Stays -1 only if DecodeTrace never assigns it.
    int status = -1;
    std::string out;
    std::string messages;
};

// The caller owns `in` and closes it afterwards; out and messages are POSIX memory streams created
// and destroyed here.
Decoded DecodeText(std::FILE *in) {
    Decoded decoded;
    char *outText = nullptr, *messageText = nullptr;
    size_t outSize = 0, messageSize = 0;
    std::FILE *out = open_memstream(&outText, &outSize);
    std::FILE *messages = open_memstream(&messageText, &messageSize);
    decoded.status = htpoll::DecodeTrace(in, out, messages);
    // The buffers and sizes from open_memstream can be read reliably only after a flush or close,
    // so both streams are closed before they are copied.
    std::fclose(out);
    std::fclose(messages);
    decoded.out.assign(outText, outSize);
    decoded.messages.assign(messageText, messageSize);
    // open_memstream's buffers belong to the caller once the stream is closed and are released
    // with free.
    std::free(outText);
    std::free(messageText);
    return decoded;
}

} // namespace

// Nothing raw from the line reaches the terminal, short telegrams are read
// without their checksum, and fields apart by one blank or many are read.
TEST(HtpollTraceDecoder, EscapesAndMisreads) {
    struct Case {
        const char *name;
        std::string line;
        std::string expected; // a part of the decoded line
        std::string absent;   // must not appear ("" none)
    };
    // ESC is kept as a separate string and concatenated, so no hex escape can swallow the
    // characters that follow it.
    const std::string esc = "\x1b";
    // expected is a substring the decoded line must contain, and absent one it must not; ESC and
    // BEL are expected back spelled as <1B> and <07>.
    const Case cases[] = {
        {"ESC and BEL in a note", "2026-12-12T18:04:05.140Z == open " + esc + "[2J\a",
         "== open <1B>[2J<07>", esc},
        {"an escape read back from <1B> in telegram data",
         "  12.000 ms in   " + TracedFrame("001020000"
                                           "420A00001002"
                                           "12<1B>4"),
         "data 12<1B>4", esc},
        {"a raw BEL inside a frame", "  12.000 ms in   <STX>12\a34<CR>", "<07>", "\a"},
        {"a raw ESC in noise", "  12.000 ms out  " + esc + "[31m", "noise <1B>[31m", esc},
        {"a write telegram too short for data and checksum",
         "  12.000 ms in   <STX>001020000"
         "420A00001001"
         "7<CR>",
         ", no data,", "data 7"},
        {"a write telegram without data",
         "  12.000 ms in   " + TracedFrame("001020000"
                                           "420A00001000"),
         ", no data, checksum", ""},
        {"one blank after the direction", "  12.000 ms in <ACK><CR>", "-> ACK", "=="},
        {"many blanks after the direction", "  12.000 ms out      <ACK><CR>", "<- ACK", "=="},
        {"many blanks in a driver trace", "2026-12-12T18:04:05.140Z   ->    <ACK><CR>", "-> ACK",
         "=="},
        {"a note stays a note", "  12.000 ms ---- control: get WR0000: ok 0000",
         "== control: get WR0000: ok 0000", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        htpoll::TraceDecoder decoder;
        const std::string decoded = decoder.Line(c.line);
        EXPECT_NE(decoded.find(c.expected), std::string::npos) << decoded;
        // An empty absent is skipped, because find("") always succeeds at position 0.
        if (!c.absent.empty()) {
            EXPECT_EQ(decoded.find(c.absent), std::string::npos) << decoded;
        }
        // Every decoded character must be printable ASCII from 0x20 to 0x7E, so no control byte
        // can reach the terminal.
        for (char ch : decoded) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch) << " in " << decoded;
        }
    }
}

// Input that is no trace gets a reason on the message stream, not only the
// exit status.
TEST(HtpollTraceDecoder, SaysWhyNothingWasDecoded) {
    struct Case {
        const char *name;
        std::string input;
        int status;
        std::vector<std::string> messages;
    };
    // The binary literal is split after its first escape so that the escape cannot run into the
    // following letters. The explicit length of 14 takes the bytes up to and including the last
    // newline.
    const Case cases[] = {
        {"random bytes",
         std::string("\x7f"
                     "ELF\x02\x01\n\x1b[2Jzz\n",
                     14),
         1,
         {"htpoll: line 1 is not a line of a QORHT_TRACE file or of an htsim --trace log: "
          "\"<7F>ELF<02><01>\"",
          "htpoll: line 2 is not", "\"<1B>[2Jzz\"", "htpoll: no frame in the input"}},
        {"another format",
         "a,b,c\n1,2,3\n4,5,6\n7,8,9\n10,11,12\n",
         1,
         {"line 3 is not", "htpoll: 2 more lines not decoded", "htpoll: no frame in the input"}},
        {"a trace with one stray line",
         "junk\n  12.000 ms in   <ACK><CR>\n",
         0,
         {"htpoll: line 1 is not a line"}},
        {"blank lines only", "\n\n", 1, {"htpoll: no frame in the input"}},
    };
    // Each expected message is looked for as a substring. In the five-line case, three lines are
    // reported one by one and the remaining two are only counted as "2 more".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // fmemopen reads the string's bytes in place; the const_cast is needed only because its
        // buffer parameter is not const, and mode "r" never writes to it.
        std::FILE *in = fmemopen(const_cast<char *>(c.input.data()), c.input.size(), "r");
        ASSERT_NE(in, nullptr);
        const Decoded decoded = DecodeText(in);
        // Closed here because DecodeText leaves the input stream to its caller. A status of 0
        // needs just one decoded frame, as the stray-line case shows.
        std::fclose(in);
        EXPECT_EQ(decoded.status, c.status);
        for (const std::string &message : c.messages) {
            EXPECT_NE(decoded.messages.find(message), std::string::npos) << decoded.messages;
        }
    }
    // A directory cannot be read as a trace: said so, with the reason.
    std::FILE *directory = std::fopen(".", "r");
    // Opening "." for reading succeeds on Linux; only the read fails, and its system error text is
    // expected in the message.
    ASSERT_NE(directory, nullptr);
    const Decoded decoded = DecodeText(directory);
    std::fclose(directory);
    EXPECT_EQ(decoded.status, 1);
    EXPECT_NE(decoded.messages.find("htpoll: cannot read the trace: Is a directory"),
              std::string::npos)
        << decoded.messages;
}

// The newer trace lines: the monotonic stamp gives the time between frames,
// the port is passed over, attempts and purges are shown as events, and a
// time-out says when it came after the frame's first byte. The older form
// reads as before.
TEST(HtpollTraceDecoder, NewerLinesWithMonotonicTimePortAttemptsAndPurges) {
    // One decoder for every row, because the time shown is measured from the previous frame. For
    // example, +100.012500 after +100.011000 shows 1.500 ms, so the rows must stay in this order.
    htpoll::TraceDecoder decoder;
    // The time-out row reads 300.500 ms after the EOT at +100.012500. The COM3 row then shows
    // 17.000 ms from +100.313000, which means the purge note at +100.320000 does not count as a
    // frame.
    const std::pair<const char *, const char *> cases[] = {
        {"2026-12-12T18:00:00.000Z +100.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 "
         "qorht 1.0.0",
         "+     0.000 ms == open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0"},
        {"2026-12-12T18:00:00.000Z +100.000000 pts/3 == open pts/3 19200 7E1 timeout 300 ifg 10 "
         "qorht 1.0.0 continued",
         "== open pts/3 19200 7E1 timeout 300 ifg 10 qorht 1.0.0 continued (the port's session "
         "goes on from the file before)"},
        {"2026-12-12T18:00:00.001Z +100.001000 pts/3 == attempt 1", "== attempt 1"},
        {"2026-12-12T18:00:00.011Z +100.011000 pts/3 -> <ENQ>01<CR>", "-> ENQ"},
        {"2026-12-12T18:00:00.012Z +100.012500 pts/3 <- <EOT> [time-out +100.312500]",
         "+     1.500 ms <- EOT, incomplete <EOT> [read timed out 300.000 ms after its first "
         "byte]"},
        {"2026-12-12T18:00:00.313Z +100.313000 pts/3 <- [time-out]",
         "+   300.500 ms <- read timed out, nothing received"},
        {"2026-12-12T18:00:00.320Z +100.320000 pts/3 == purge 2 bytes", "== purge 2 bytes"},
        {"2026-12-12T18:00:00.330Z  +100.330000  COM3   <-   <ACK><CR>", "+    17.000 ms <- ACK"},
        {"2026-12-12T18:00:00.340Z <- <ACK><CR>", "<- ACK"},
    };
    for (const auto &c : cases) {
        // Each expected text is a substring of the decoded line, and both the input and the result
        // are printed on failure.
        const std::string decoded = decoder.Line(c.first);
        EXPECT_NE(decoded.find(c.second), std::string::npos) << c.first << "\n" << decoded;
    }
}
