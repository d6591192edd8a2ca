// The read and write engines against a scripted controller on the fake line.
#include "exchange/transactions.h"
#include "host/driver.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_controller.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr int64_t kStartSecond = 1'700'000'000;

// Station A: loop 1, unit 2, no office. Station B: office 5, loop 0, unit 3.
// Both already occupied, so that no preamble runs.
class EngineTest : public ::testing::Test {
protected:
    // Puts the fake line, the captured log, `qor::driverEnded` and the engine context back to
    // their starting state. Tests that loop over cases call SetUp again at the top of each pass,
    // so every case starts from this state and not from what the previous case left behind.
    void SetUp() override {
        ResetLine();
        ClearLog();
        qor::driverEnded = 0;
        ResetEngineContext(context_);
        // Station entries are indexed by the station character. 0xFF in the third field marks a
        // station with no office, which is exactly what UseStation tests. The last field is
        // `occupied`; setting it to 1 means the tests see no preamble frames.
        context_.stations['A'] = {0x02, 0x01, 0xFF, 1};
        context_.stations['B'] = {0x03, 0x00, 0x05, 1};
        UseStation('A');
        // The fields run station, memory type, address, bit, width, the same order the refusal
        // messages print them in. A bit of -1 means the gate is a whole value, not one bit of it.
        io_.gateAddress = {'A', 10, 0x10, -1, 16}; // WR 0010
        io_.gateType = 0;
        io_.count = 1;
        // Fills storage with 0xEE so any byte the engine writes stands out. The decode test checks
        // that every byte past the expected values is still 0xEE, and failed reads are checked to
        // have left it alone.
        std::memset(storage_, 0xEE, sizeof storage_);
        io_.data = storage_;
        request_.context = &context_;
        request_.params = &io_;
    }

    // Replaces the controller, so any script or onTelegram hook set earlier is dropped. It is
    // called after SetUp, or after changing the station. A station with an office gets a
    // controller built with 11 instead of 9, matching where the position test expects the response
    // code to sit.
    void UseStation(char station) {
        io_.gateAddress.station = station;
        bool office = context_.stations[static_cast<unsigned char>(station)].office != 0xFF;
        controller_ = std::make_unique<ScriptedController>(office ? 11 : 9, office);
    }

    // Sets the request's command to match the command code passed to the engine, so the request
    // and the call never disagree.
    int32_t Run(bool read) {
        request_.command = read ? QOR_SINGLE_READ : QOR_SINGLE_WRITE;
        return read ? qor::DoRead(&request_, QOR_SINGLE_READ)
                    : qor::DoWrite(&request_, QOR_SINGLE_WRITE);
    }

    // These are the telegram bodies the controller is scripted for, for the default gate. The
    // write body ends in the host value 1234, which is why write tests store 0x1234 first;
    // SingleWriteSendsTheHostValueAndSucceeds shows 0xBEEF turning into a body ending BEEF.
    static std::string Body(bool read) { return read ? "400A00001001" : "420A000010011234"; }

    // Single values sit at byte offset 2 of storage, not 0, and the decode rows for single
    // digital, bit and word reads expect exactly that. The value is copied in host byte order.
    void SetWordValue(uint16_t value) { std::memcpy(storage_ + 2, &value, sizeof value); }
    uint16_t WordValue() const {
        uint16_t value;
        std::memcpy(&value, storage_ + 2, sizeof value);
        return value;
    }

    // Counts the frames on the line whose first byte is `first`. In these tests 0x02 starts a
    // telegram and 0x05 an ENQ, the same bytes the failWrite predicates look for. Empty frames are
    // skipped so that `frame[0]` is never read on them.
    int Frames(char first) const {
        int n = 0;
        for (const std::string &frame : Line().frames) {
            n += !frame.empty() && frame[0] == first ? 1 : 0;
        }
        return n;
    }

    DriverContext context_;
    IoRequest io_{};
    DriverRequest request_{};
    unsigned char storage_[480]; // the largest block: 120 words or 60 double words
    std::unique_ptr<ScriptedController> controller_;
};

// Replaces every occurrence of `from`. Moving `at` past the inserted text keeps the loop from
// matching inside the replacement. Example: Replace("{F}() retry {A}", "{A}", "3") gives "{F}()
// retry 3". Callers only pass the non-empty markers {F} and {A}.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// --- Every row of the failure table, for reads and writes ------------------

enum class Fail { kNone, kTelegram, kEnq };

// One failure mode, run against both engines. `exchange` is what the controller answers to each
// telegram. `fail` picks which outgoing frame the line refuses to send. The expected log for one
// attempt is repeated for all twelve attempts. `readResult` and `writeResult` are the values each
// engine must return.
struct FailureRow {
    const char *name;
    Exchange exchange;
    Fail fail;
    // One attempt's trace: {F} is the engine, {A} the attempt number.
    std::vector<std::string> trace;
    std::vector<std::string> writeTrace; // when a write logs otherwise
    int32_t readResult;
    int32_t writeResult;
};

// Builds a scripted answer. `ack` is what comes back after the telegram, and an empty string means
// silence, as in the NoAck row. `polls` holds the answers to successive ENQs, in order.
Exchange Answers(std::string ack, std::vector<std::string> polls) {
    Exchange exchange;
    exchange.ack = std::move(ack);
    exchange.polls = std::move(polls);
    return exchange;
}

std::vector<FailureRow> FailureRows() {
    // This is a well-formed response with code 00, command 40 and data 1234. It is used in rows
    // whose failure comes before any poll answer is read, so the attempt would succeed if the
    // scripted fault did not stop it.
    const std::string ok = ResponseFrame(false, "00", "40", "1234");
    // Builds the expected log for a lone EOT byte. Each of ten polls is answered with a NAK and a
    // "Read response/EOT #n error" line for that poll number. After that comes an eleventh NAK
    // with the "received > 10 EOT" line, so one attempt sends 11 NAKs.
    std::vector<std::string> incompleteEot;
    for (int poll = 1; poll <= 10; ++poll) {
        incompleteEot.push_back("<NAK>");
        incompleteEot.push_back("QORHT> {F}() Read response/EOT #" + std::to_string(poll) +
                                " error, retry {A}");
    }
    incompleteEot.push_back("<NAK>");
    incompleteEot.push_back("QORHT> {F}() received > 10 EOT, retry {A}");
    // Each row gives the read and write results separately. Most agree, but the rows that answer
    // the telegram with a NAK, an EOT or a stray character expect 2 from a read and 1 from a
    // write. The rows with an empty `writeTrace` log the same way for both engines.
    return {
        {"TelegramNotSent",
         Answers(AckMessage(), {ok}),
         Fail::kTelegram,
         {"QORHT> {F}() Send task code error, retry {A}"},
         {},
         2,
         2},
        {"NoAck",
         Answers("", {}),
         Fail::kNone,
         {"QORHT> {F}() Read task code ACK error, retry {A}"},
         {},
         2,
         2},
        {"IncompleteAck",
         Answers("\x06", {}),
         Fail::kNone,
         {"QORHT> {F}() Read task code ACK error, retry {A}"},
         {},
         1,
         1},
        {"NakUnreadableInsteadOfAck",
         Answers(NakMessage("ZZ"), {}),
         Fail::kNone,
         {"QORHT> {F}() NAK received, error reading NAK code, retry {A}"},
         {},
         2,
         1},
        {"NakInsteadOfAck",
         Answers(NakMessage("02"), {}),
         Fail::kNone,
         {"QORHT> {F}() NAK received, sum check error, retry {A}"},
         {},
         2,
         1},
        {"LongNakInsteadOfAck",
         Answers(NakMessage("0503"), {}),
         Fail::kNone,
         {"QORHT> {F}() NAK received, framing error, retry {A}"},
         {},
         2,
         1},
        {"EotInsteadOfAck",
         Answers(EotMessage(), {}),
         Fail::kNone,
         {"QORHT> {F}() received illegal msg i.s.o. ACK, retry {A}", "<NAK>"},
         {},
         2,
         1},
        {"StrayCharInsteadOfAck",
         Answers("A", {}),
         Fail::kNone,
         {"QORHT> {F}() received illegal msg i.s.o. ACK, retry {A}", "<NAK>"},
         {},
         2,
         1},
        {"EnqNotSent",
         Answers(AckMessage(), {ok}),
         Fail::kEnq,
         {"<NAK>", "QORHT> {F}() error sending ENQ #1, retry {A}"},
         {},
         2,
         2},
        {"NoAnswerToEnq",
         Answers(AckMessage(), {}),
         Fail::kNone,
         {"<NAK>", "QORHT> {F}() Read response/EOT #1 error, retry {A}"},
         {},
         2,
         2},
        {"BadChecksumAfterEnq",
         Answers(AckMessage(), {"\x02"
                                "0000000000401234FF\r"}),
         Fail::kNone,
         {"<NAK>", "QORHT> {F}() Read response/EOT #1 error, retry {A}"},
         {},
         1,
         1},
        {"TenEot",
         Answers(AckMessage(), {EotMessage()}),
         Fail::kNone,
         {"<NAK>", "QORHT> {F}() received > 10 EOT, retry {A}"},
         {},
         1,
         1},
        {"IncompleteEotPollsOn",
         Answers(AckMessage(), {"\x04"}),
         Fail::kNone,
         incompleteEot,
         {},
         1,
         1},
        {"NakUnreadableAfterEnq",
         Answers(AckMessage(), {NakMessage("Z1")}),
         Fail::kNone,
         {"QORHT> {F}() NAK received after ENQ, error reading NAK code, retry {A}"},
         {},
         2,
         2},
        {"NakAfterEnq",
         Answers(AckMessage(), {NakMessage("08")}),
         Fail::kNone,
         {"QORHT> {F}() NAK received after ENQ, RCV time-out, retry {A}"},
         {},
         2,
         2},
        {"UnknownNakCodeAfterEnq",
         Answers(AckMessage(), {NakMessage("0509")}),
         Fail::kNone,
         {"QORHT> {F}() NAK received after ENQ,  error nr. 9, retry {A}"},
         {},
         2,
         2},
        {"AckAfterEnq",
         Answers(AckMessage(), {AckMessage()}),
         Fail::kNone,
         {"QORHT> {F}() received illegal msg 06h i.s.o. STX, retry {A}", "<NAK>"},
         {"QORHT> {F}() received illegal msg i.s.o. STX, retry {A}", "<NAK>"},
         2,
         2},
        {"ResponseTooShort",
         Answers(AckMessage(), {DataFrame("00000000004")}),
         Fail::kNone,
         {"QORHT> {F}() response too short, retry {A}"},
         {},
         1,
         1},
        {"ResponseFieldsNotHex",
         Answers(AckMessage(), {ResponseFrame(false, "0G", "40", "12")}),
         Fail::kNone,
         {"QORHT> {F}() err reading response code, retry {A}"},
         {},
         1,
         1},
        {"WrongLength",
         Answers(AckMessage(), {ResponseFrame(false, "00", "40", "12")}),
         Fail::kNone,
         {"QORHT> {F}() wrong length of received data, retry {A}"},
         {"QORHT> {F}() wrong length of received telegram, retry {A}"},
         1,
         1},
    };
}

// Lets googletest print a row by its name in failure messages, instead of dumping its bytes.
void PrintTo(const FailureRow &row, std::ostream *out) {
    *out << row.name;
}

// Each instance gets a failure row together with a flag that is true for the read engine and false
// for the write engine.
class FailureTableTest : public EngineTest,
                         public ::testing::WithParamInterface<std::tuple<FailureRow, bool>> {};

TEST_P(FailureTableTest, TwelveAttemptsEachWithItsMessageNakAndResult) {
    const FailureRow &row = std::get<0>(GetParam());
    const bool read = std::get<1>(GetParam());
    // Serves two purposes: it makes the write telegram match Body(false), and it gives a failed
    // read a known value that must survive.
    SetWordValue(0x1234);
    controller_->Script(Body(read), {row.exchange});
    // The line refuses frames that start with STX (telegrams) or ENQ, depending on the row. Every
    // other frame goes through.
    if (row.fail == Fail::kTelegram) {
        Line().failWrite = [](const std::string &frame) { return frame[0] == '\x02'; };
    } else if (row.fail == Fail::kEnq) {
        Line().failWrite = [](const std::string &frame) { return frame[0] == '\x05'; };
    }

    int32_t result = Run(read);

    EXPECT_EQ(result, read ? row.readResult : row.writeResult);
    // Every row, whatever its failure, ends after exactly twelve telegrams, and the line is purged
    // once per attempt.
    EXPECT_EQ(Frames('\x02'), 12);
    EXPECT_EQ(Line().purges, 12);
    // A write uses its own trace only when the row has one; otherwise both engines must log the
    // same lines.
    const std::vector<std::string> &attempt =
        !read && !row.writeTrace.empty() ? row.writeTrace : row.trace;
    std::vector<std::string> expected;
    // Expands the one-attempt trace twelve times. For example, a read's third copy of "{F}() ...
    // retry {A}" becomes "DoRead() ... retry 3".
    for (int n = 1; n <= 12; ++n) {
        for (const std::string &line : attempt) {
            expected.push_back(Replace(Replace(line, "{F}", read ? "DoRead" : "DoWrite"), "{A}",
                                       std::to_string(n)));
        }
    }
    EXPECT_EQ(controller_->Trace(read ? "QORHT> DoRead()" : "QORHT> DoWrite()"), expected)
        << LogText();
    if (read) {
        EXPECT_EQ(WordValue(), 0x1234) << "a failed read leaves the host's value alone";
    }
    // None of these failures clears the station's occupied mark.
    EXPECT_EQ(context_.stations['A'].occupied, 1);
}

// Runs every row once per engine, with test names such as NoAck_Read and NoAck_Write.
INSTANTIATE_TEST_SUITE_P(Rows, FailureTableTest,
                         ::testing::Combine(::testing::ValuesIn(FailureRows()), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Read" : "_Write");
                         });

// --- Polling ---------------------------------------------------------------

TEST_F(EngineTest, NineEotThenTheResponseSucceedsAtTheTenthEnq) {
    // Nine EOT answers stay below the limit of ten, so the tenth ENQ's response is accepted. The
    // checks show that EOTs cost neither a NAK nor a new telegram.
    std::vector<std::string> polls(9, EotMessage());
    polls.push_back(ResponseFrame(false, "00", "40", "12AB"));
    controller_->Script(Body(true), {Answers(AckMessage(), polls)});

    EXPECT_EQ(Run(true), 0) << LogText();
    EXPECT_EQ(controller_->Count(SeenFrame::kEnq), 10);
    EXPECT_EQ(controller_->Count(SeenFrame::kNak), 0);
    EXPECT_EQ(Frames('\x02'), 1);
    EXPECT_EQ(WordValue(), 0x12AB);
}

TEST_F(EngineTest, AnEnqThatCannotBeSentAfterAnEotKeepsThePollingGoing) {
    // ENQ 1 answered EOT, ENQ 2 fails on the line, ENQ 3 gets the response.
    int enqs = 0;
    // Fails only the second ENQ on the line. The counter lives in the test and is captured by
    // reference, so the predicate sees each ENQ in turn.
    Line().failWrite = [&enqs](const std::string &frame) {
        return frame[0] == '\x05' && ++enqs == 2;
    };
    controller_->Script(
        Body(true),
        {Answers(AckMessage(), {EotMessage(), ResponseFrame(false, "00", "40", "0001")})});

    EXPECT_EQ(Run(true), 0) << LogText();
    // The failed send is logged with its ENQ number, 2, after a NAK. Polling then goes on inside
    // attempt 1 instead of starting a new attempt, which is why three ENQs appear on the line.
    EXPECT_EQ(controller_->Trace("QORHT> DoRead()"),
              (std::vector<std::string>{"<NAK>", "QORHT> DoRead() error sending ENQ #2, retry 1"}));
    EXPECT_EQ(Frames('\x05'), 3);
    EXPECT_EQ(WordValue(), 1);
}

// The last second a signed 32-bit time_t holds: 2038-01-19T03:14:07Z.
constexpr int64_t kLast32BitSecond = 2'147'483'647;

// The deadline is taken when the ACK arrives, at the start second + 10 ms
// (the gap); an answer other than STX is late only when the calendar second
// is strictly past it.
struct DeadlineRow {
    // `timeout` is the context value under test and `answerAtMs` is when the NAK arrives, counted
    // from `startSecond`. The rows expect the deadline second to be the start second plus the
    // timeout in hundredths, rounded up: 0 gives +0, 1 and 100 give +1, 101 gives +2. So with 101,
    // an answer at +2999 ms is on time and at +3000 ms it is late.
    int32_t timeout;
    int64_t answerAtMs; // after startSecond
    bool late;
    int64_t startSecond = kStartSecond;
};

void PrintTo(const DeadlineRow &row, std::ostream *out) {
    *out << "timeout " << row.timeout << ", answer at +" << row.answerAtMs << " ms after second "
         << row.startSecond;
}

class DeadlineTest : public EngineTest, public ::testing::WithParamInterface<DeadlineRow> {};

// The first exchange answers the ENQ with NAK 02 at the row's time. The second exchange succeeds,
// so the result is 0 in both cases and only the log tells a late answer from a timely one.
TEST_P(DeadlineTest, NakAnswerIsLateOnlyStrictlyAfterTheDeadline) {
    const DeadlineRow row = GetParam();
    context_.timeout = row.timeout;
    Line().nowMs = row.startSecond * 1000;
    Exchange late = Answers(AckMessage(), {NakMessage("02")});
    // Runs just before the poll is answered, moving the clock from the start second to the answer
    // time. The row is captured by reference, which is valid because it is a local that lives for
    // the whole test.
    late.beforePoll = [&row](FakeLine &line, int) {
        line.nowMs = row.startSecond * 1000 + row.answerAtMs;
    };
    controller_->Script(Body(true),
                        {late, Answers(AckMessage(), {ResponseFrame(false, "00", "40", "0001")})});

    EXPECT_EQ(Run(true), 0);
    // A late NAK is treated as a time-out: the engine sends its own NAK and logs the time-out. A
    // timely NAK is read as the controller's sum-check error, and the engine sends no NAK.
    std::vector<std::string> expected =
        row.late ? std::vector<std::string>{"<NAK>",
                                            "QORHT> DoRead() timeout waiting for response, retry 1"}
                 : std::vector<std::string>{
                       "QORHT> DoRead() NAK received after ENQ, sum check error, retry 1"};
    EXPECT_EQ(controller_->Trace("QORHT> DoRead()"), expected) << LogText();
}

// The rows sit on either side of each whole-second boundary, so a deadline computed one second off
// would fail one row of the pair.
INSTANTIATE_TEST_SUITE_P(Timeouts, DeadlineTest,
                         ::testing::Values(DeadlineRow{0, 999, false}, DeadlineRow{0, 1000, true},
                                           DeadlineRow{1, 1999, false}, DeadlineRow{1, 2000, true},
                                           DeadlineRow{100, 1999, false},
                                           DeadlineRow{100, 2000, true},
                                           DeadlineRow{101, 2999, false},
                                           DeadlineRow{101, 3000, true}));

// Across 2038-01-19T03:14:08Z, where a 32-bit calendar ends.
INSTANTIATE_TEST_SUITE_P(Across2038, DeadlineTest,
                         ::testing::Values(DeadlineRow{0, 999, false, kLast32BitSecond},
                                           DeadlineRow{0, 1000, true, kLast32BitSecond},
                                           DeadlineRow{100, 1999, false, kLast32BitSecond - 1},
                                           DeadlineRow{100, 2000, true, kLast32BitSecond - 1},
                                           DeadlineRow{3000, 30'999, false, kLast32BitSecond - 10},
                                           DeadlineRow{3000, 31'000, true, kLast32BitSecond - 10}));

// The clock jumps five seconds past a zero time-out, but a response frame is accepted anyway. Only
// answers other than STX are checked against the deadline, so there is no NAK, no log line, and
// the value 5 reaches storage.
TEST_F(EngineTest, ResponseFrameAfterTheDeadlineIsStillTaken) {
    context_.timeout = 0;
    Exchange late = Answers(AckMessage(), {ResponseFrame(false, "00", "40", "0005")});
    late.beforePoll = [](FakeLine &line, int) { line.nowMs = (kStartSecond + 5) * 1000; };
    controller_->Script(Body(true), {late});
    EXPECT_EQ(Run(true), 0);
    EXPECT_EQ(controller_->Count(SeenFrame::kNak), 0);
    EXPECT_TRUE(Log().empty()) << LogText();
    EXPECT_EQ(WordValue(), 5);
}

class LateEotTest : public EngineTest, public ::testing::WithParamInterface<int64_t> {};

// Every poll moves the clock a whole second further, so each EOT arrives after the deadline. The
// engine reports each one as a time-out yet keeps polling. After the tenth it gives up with the ">
// 10 EOT" message, and attempt 2's scripted answer succeeds.
TEST_P(LateEotTest, LateEotIsReportedAndPolledOnUntilTheTenth) {
    const int64_t start = GetParam();
    context_.timeout = 0;
    Line().nowMs = start * 1000;
    Exchange late = Answers(AckMessage(), {EotMessage()});
    late.beforePoll = [start](FakeLine &line, int poll) { line.nowMs = (start + poll) * 1000; };
    controller_->Script(Body(false),
                        {late, Answers(AckMessage(), {ResponseFrame(false, "00", "42")})});
    // Makes the write telegram match Body(false), which is the body both exchanges are scripted
    // for.
    SetWordValue(0x1234);

    EXPECT_EQ(Run(false), 0);
    std::vector<std::string> expected;
    for (int poll = 1; poll <= 10; ++poll) {
        expected.push_back("<NAK>");
        expected.push_back("QORHT> DoWrite() timeout waiting for response, retry 1");
    }
    expected.push_back("<NAK>");
    expected.push_back("QORHT> DoWrite() received > 10 EOT, retry 1");
    EXPECT_EQ(controller_->Trace("QORHT> DoWrite()"), expected);
    EXPECT_EQ(controller_->Count(SeenFrame::kEnq), 11); // 10 in attempt 1, 1 in attempt 2
}

// From an ordinary second, and from the last second of a 32-bit calendar on.
INSTANTIATE_TEST_SUITE_P(StartSeconds, LateEotTest,
                         ::testing::Values(kStartSecond, kLast32BitSecond));

// A NAK that comes only after the deadline, in every attempt, is a time-out
// (1), not a refused telegram (2); the attempts run on across 2038 when
// started just before it.
class LateNakTest : public EngineTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(LateNakTest, NakAfterTheDeadlineInEveryAttemptIsATimeout) {
    // Each poll moves the clock one second past the previous one, so with a zero time-out every
    // NAK is late. The run therefore ends with 1, and every attempt logs exactly one time-out and
    // sends exactly one NAK.
    context_.timeout = 0;
    Line().nowMs = GetParam() * 1000;
    Exchange late = Answers(AckMessage(), {NakMessage("02")});
    late.beforePoll = [](FakeLine &line, int) { line.nowMs += 1000; };
    controller_->Script(Body(true), {late});

    EXPECT_EQ(Run(true), 1) << LogText();
    const int telegrams = controller_->Count(SeenFrame::kTelegram);
    EXPECT_GT(telegrams, 1);
    EXPECT_EQ(controller_->Count(SeenFrame::kNak), telegrams);
    for (int attempt = 1; attempt <= telegrams; ++attempt) {
        EXPECT_EQ(CountLog("QORHT> DoRead() timeout waiting for response, retry " +
                           std::to_string(attempt)),
                  1)
            << LogText();
    }
    // A second or more went by in each attempt: from 3 s before 2038 on,
    // more than three attempts cross it.
    EXPECT_GE(Line().nowMs / 1000, GetParam() + telegrams);
}

// The second start value makes more than three attempts run past the last second of a signed
// 32-bit calendar.
INSTANTIATE_TEST_SUITE_P(StartSeconds, LateNakTest,
                         ::testing::Values(kStartSecond, kLast32BitSecond - 3));

// --- Response codes --------------------------------------------------------

struct ResponseCodeRow {
    // These are the expected results and telegram counts for one response code, separately for the
    // read engine and the write engine.
    const char *code;
    int32_t readResult;
    int readAttempts;
    int32_t writeResult;
    int writeAttempts;
};

void PrintTo(const ResponseCodeRow &row, std::ostream *out) {
    *out << "code " << row.code;
}

class ResponseCodeTest : public EngineTest,
                         public ::testing::WithParamInterface<std::tuple<ResponseCodeRow, bool>> {};

TEST_P(ResponseCodeTest, CodeDecidesBetweenRetryAndImmediateEnd) {
    const ResponseCodeRow row = std::get<0>(GetParam());
    const bool read = std::get<1>(GetParam());
    SetWordValue(0x1234);
    const char *command = read ? "40" : "42";
    // The data AB12 rides along with every code. The expected log reports "ret code ABh", the
    // data's first two digits, and the host value must stay 0x1234 because no code here is a
    // success.
    controller_->Script(Body(read),
                        {Answers(AckMessage(), {ResponseFrame(false, row.code, command, "AB12")})});

    int32_t result = Run(read);

    const int attempts = read ? row.readAttempts : row.writeAttempts;
    EXPECT_EQ(result, read ? row.readResult : row.writeResult);
    EXPECT_EQ(Frames('\x02'), attempts);
    EXPECT_EQ(controller_->Count(SeenFrame::kNak), 0);
    std::vector<std::string> expected;
    for (int n = 1; n <= attempts; ++n) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "QORHT> %s() command %sh, resp comm %sh, ret code ABh, retry %d",
                      read ? "DoRead" : "DoWrite", command, row.code, n);
        expected.push_back(line);
    }
    EXPECT_EQ(controller_->Trace(read ? "QORHT> DoRead()" : "QORHT> DoWrite()"), expected);
    // Only a read answered with code 05 pauses for 2000 ms. It pauses once after each of its
    // twelve attempts, including the last one.
    const bool busyPause = read && std::string(row.code) == "05";
    const auto pauses = std::count(Line().sleeps.begin(), Line().sleeps.end(), 2000u);
    EXPECT_EQ(pauses, busyPause ? 12 : 0);
    EXPECT_EQ(WordValue(), 0x1234);
}

// With code 05, a read is retried up to twelve times and ends with 1, while a write stops at once
// with 2. Code 01 ends either engine at once with 1, and codes 02 and FF end either engine at once
// with 2.
INSTANTIATE_TEST_SUITE_P(Codes, ResponseCodeTest,
                         ::testing::Combine(::testing::Values(ResponseCodeRow{"05", 1, 12, 2, 1},
                                                              ResponseCodeRow{"01", 1, 1, 1, 1},
                                                              ResponseCodeRow{"02", 2, 1, 2, 1},
                                                              ResponseCodeRow{"FF", 2, 1, 2, 1}),
                                            ::testing::Bool()));

// The busy answer costs one attempt and the same telegram body is sent again. The second answer's
// data, 0042, lands in storage.
TEST_F(EngineTest, BusyReadIsSentAgainAndSucceedsLater) {
    controller_->Script(Body(true),
                        {Answers(AckMessage(), {ResponseFrame(false, "05", "40", "0000")}),
                         Answers(AckMessage(), {ResponseFrame(false, "00", "40", "0042")})});
    EXPECT_EQ(Run(true), 0);
    EXPECT_EQ(controller_->Bodies(), (std::vector<std::string>{Body(true), Body(true)}));
    EXPECT_EQ(WordValue(), 0x42);
}

// --- Response position and lengths -----------------------------------------

TEST_F(EngineTest, ResponseCodeStandsAtNineWithoutOfficeAndElevenWithOne) {
    // Read from position 9 this frame carries response code 01; from
    // position 11 it carries code 00, command 40 and the data BEEF.
    const std::string frame = DataFrame("00000000"
                                        "01"
                                        "00"
                                        "40"
                                        "BEEF");
    // SetUp runs first so that each station starts with a fresh line, log, context and controller.
    // Without an office, the engine reads response code 01, returns 1 and leaves 0xEEEE in
    // storage. With an office, it reads 00, returns 0 and stores 0xBEEF.
    for (char station : {'A', 'B'}) {
        SetUp();
        UseStation(station);
        controller_->Script("400A00001001", {Answers(AckMessage(), {frame})});
        const bool office = station == 'B';
        EXPECT_EQ(Run(true), office ? 0 : 1) << LogText();
        EXPECT_EQ(WordValue(), office ? 0xBEEF : 0xEEEE);
        EXPECT_EQ(Frames('\x02'), 1);
    }
}

// A write response that carries even one data byte has the wrong length and is retried. The second
// answer has no data and succeeds. This holds with and without an office.
TEST_F(EngineTest, WriteResponseMustHaveNoDataSection) {
    for (bool office : {false, true}) {
        SetUp();
        UseStation(office ? 'B' : 'A');
        SetWordValue(0x1234);
        controller_->Script(Body(false),
                            {Answers(AckMessage(), {ResponseFrame(office, "00", "42", "00")}),
                             Answers(AckMessage(), {ResponseFrame(office, "00", "42")})});
        EXPECT_EQ(Run(false), 0) << "office " << office << "\n" << LogText();
        EXPECT_EQ(controller_->Trace("QORHT> DoWrite()"),
                  std::vector<std::string>{
                      "QORHT> DoWrite() wrong length of received telegram, retry 1"});
        EXPECT_EQ(Frames('\x02'), 2);
    }
}

// --- Values reach the host's storage for every kind -------------------------

struct DecodeRow {
    // `gate` has its station overwritten by `station` in the test. `bytes` are the expected
    // contents of storage from offset 0; everything after them must stay 0xEE.
    const char *name;
    char station;
    GateAddress gate;
    int32_t gateType;
    int32_t count;
    bool block;
    const char *data;
    std::vector<unsigned char> bytes; // expected storage from its start
};

void PrintTo(const DecodeRow &row, std::ostream *out) {
    *out << row.name;
}

class DecodeTest : public EngineTest, public ::testing::WithParamInterface<DecodeRow> {};

TEST_P(DecodeTest, ResponseDataLandsInHostStorage) {
    const DecodeRow &row = GetParam();
    UseStation(row.station);
    // The row's gate replaces SetUp's default, and its station field, given as 0, is then replaced
    // by the row's station.
    io_.gateAddress = row.gate;
    io_.gateAddress.station = row.station;
    io_.gateType = row.gateType;
    io_.count = row.count;
    const bool office = row.station == 'B';
    Exchange answer = Answers(AckMessage(), {ResponseFrame(office, "00", "40", row.data)});
    // Whatever the read telegram's body is, it is the only telegram.
    controller_->onTelegram = [this, answer](const SeenFrame &frame) {
        controller_->Script(frame.body, {answer});
    };
    request_.command = row.block ? QOR_BLOCK_READ : QOR_SINGLE_READ;

    int32_t result = row.block ? qor::BlockRead(&request_) : qor::SingleRead(&request_);

    ASSERT_EQ(result, 0) << LogText();
    std::vector<unsigned char> stored(storage_, storage_ + row.bytes.size());
    EXPECT_EQ(stored, row.bytes);
    for (std::size_t i = row.bytes.size(); i < sizeof storage_; ++i) {
        ASSERT_EQ(storage_[i], 0xEE) << "byte " << i << " written past the values";
    }
}

// Single digital, bit and word values land at offset 2 and leave the first two bytes at 0xEE,
// while a single double word and every block start at offset 0. Hex 12ab becomes bytes AB 12. A
// double word 1A2B3C4D is stored as its two halves in that order, each low byte first: 2B 1A 4D
// 3C.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodeTest,
    ::testing::Values(
        DecodeRow{
            "SingleDigital", 'A', {0, 2, 0x10, -1, 1}, 6, 1, false, "80", {0xEE, 0xEE, 0x01, 0x00}},
        DecodeRow{"SingleBitInWord",
                  'B',
                  {0, 8, 0x10, 5, 16},
                  6,
                  1,
                  false,
                  "7F",
                  {0xEE, 0xEE, 0x00, 0x00}},
        DecodeRow{
            "SingleWord", 'B', {0, 13, 100, -1, 16}, 1, 1, false, "12ab", {0xEE, 0xEE, 0xAB, 0x12}},
        DecodeRow{"SingleDoubleWord",
                  'A',
                  {0, 18, 0x10, -1, 32},
                  4,
                  1,
                  false,
                  "1A2B3C4D",
                  {0x2B, 0x1A, 0x4D, 0x3C}},
        DecodeRow{"DigitalBlock", 'B', {0, 14, 0x203, -1, 1}, 6, 10, true, "80C0", {0x01, 0x03}},
        DecodeRow{"WordBlock",
                  'A',
                  {0, 10, 0, -1, 16},
                  0,
                  3,
                  true,
                  "000100020003",
                  {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}},
        DecodeRow{"DoubleWordBlock",
                  'B',
                  {0, 20, 0, -1, 32},
                  4,
                  2,
                  true,
                  "1A2B3C4D00010000",
                  {0x2B, 0x1A, 0x4D, 0x3C, 0x01, 0x00, 0x00, 0x00}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The four handlers ------------------------------------------------------

struct HandlerRow {
    // `handler` is one of the four entry points, and `read` and `block` choose the data and count
    // used to script its answer.
    const char *name;
    int32_t (*handler)(DriverRequest *);
    bool read;
    bool block;
    const char *failureMessage; // with result 1
};

// Log lines are compared exactly, so the spacing in each message, such as "Single Read() ,"
// against "BlockRead(),", must match the handler's own text.
const HandlerRow kHandlers[] = {
    {"SingleRead", qor::SingleRead, true, false, "QORHT> Single Read() , ret val is 1"},
    {"BlockRead", qor::BlockRead, true, true, "QORHT> BlockRead(), ret val is 1"},
    {"SingleWrite", qor::SingleWrite, false, false, "QORHT> SingleWrite() , ret val is 1"},
    {"BlockWrite", qor::BlockWrite, false, true, "QORHT> BlockWrite() , ret val is 1"},
};

// For each handler, code 00 must return 0 and log nothing. Code 01 must return 1 and end the log
// with the handler's message at level 8.
TEST_F(EngineTest, HandlersReportOnlyAResultOtherThanZero) {
    for (const HandlerRow &handler : kHandlers) {
        SCOPED_TRACE(handler.name);
        for (const char *code : {"00", "01"}) {
            SetUp();
            SetWordValue(0x1234);
            io_.count = handler.block ? 2 : 1;
            // Reads get one or two words to match the count, and writes get a response with no
            // data section.
            std::string data = handler.read ? (handler.block ? "00010002" : "0001") : "";
            // The handler row is captured by reference; this is valid because the hook runs inside
            // this pass of the loop, while the row still exists.
            controller_->onTelegram = [this, code, data, &handler](const SeenFrame &frame) {
                controller_->Script(
                    frame.body,
                    {Answers(AckMessage(),
                             {ResponseFrame(false, code, handler.read ? "40" : "42", data)})});
            };
            int32_t result = handler.handler(&request_);
            if (std::string(code) == "00") {
                EXPECT_EQ(result, 0) << LogText();
                EXPECT_TRUE(Log().empty()) << LogText();
            } else {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(Log().back(), (LogLine{8, handler.failureMessage})) << LogText();
            }
        }
    }
}

// The response passes the frame checks, but one data digit is not hex. Decoding then fails after
// the exchange, so the handler returns 1 without sending a second telegram.
TEST_F(EngineTest, ReadWithDataThatIsNotHexReturnsOneFromTheHandler) {
    io_.count = 2;
    controller_->Script("400A00001002",
                        {Answers(AckMessage(), {ResponseFrame(false, "00", "40", "0001G002")})});
    EXPECT_EQ(qor::BlockRead(&request_), 1);
    EXPECT_EQ(Frames('\x02'), 1) << "a decoding failure is not retried";
    EXPECT_EQ(Log().back(), (LogLine{8, "QORHT> BlockRead(), ret val is 1"}));
}

TEST_F(EngineTest, SingleWriteSendsTheHostValueAndSucceeds) {
    SetWordValue(0xBEEF);
    // Scripts the exact body with BEEF at its end, which proves that the value stored at offset 2
    // is what the telegram carries.
    controller_->Script("420A00001001BEEF",
                        {Answers(AckMessage(), {ResponseFrame(false, "00", "42")})});
    EXPECT_EQ(qor::SingleWrite(&request_), 0) << LogText();
    EXPECT_EQ(controller_->Bodies(), std::vector<std::string>{"420A00001001BEEF"});
}

// --- Requests the handlers refuse -------------------------------------------

struct RefusalRow {
    // `change` breaks one thing in an otherwise valid request. `message` is the single log line
    // expected at level 8, and it prints the station as a number (65 for 'A').
    const char *name;
    void (*change)(IoRequest &, DriverRequest &);
    const char *message; // {F} is the handler's name
};

// The count limits are 240 for one-bit types, 120 for words and 60 for double words, matching the
// 480 bytes of storage. Any count past them, any negative count, or INT32_MAX, is refused.
const RefusalRow kRefusals[] = {
    {"NegativeCount", [](IoRequest &io, DriverRequest &) { io.count = -1; },
     "QORHT> {F}() count -1 out of range"},
    {"DigitalCountAbove240",
     [](IoRequest &io, DriverRequest &) {
         // Memory type 2 with width 1 is a one-bit gate here, so its limit is 240 and 241 is one
         // past it.
         io.gateAddress = {'A', 2, 0, -1, 1};
         io.count = 241;
     },
     "QORHT> {F}() count 241 out of range"},
    {"WordCountAbove120", [](IoRequest &io, DriverRequest &) { io.count = 121; },
     "QORHT> {F}() count 121 out of range"},
    {"DoubleWordCountAbove60",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 18, 0, -1, 32};
         io.count = 61;
     },
     "QORHT> {F}() count 61 out of range"},
    {"HugeCount", [](IoRequest &io, DriverRequest &) { io.count = INT32_MAX; },
     "QORHT> {F}() count 2147483647 out of range"},
    {"NegativeStation", [](IoRequest &io, DriverRequest &) { io.gateAddress.station = -1; },
     "QORHT> {F}() illegal gate address: station -1, memory type 10, address 16, bit -1, width "
     "16"},
    {"Station256", [](IoRequest &io, DriverRequest &) { io.gateAddress.station = 256; },
     "QORHT> {F}() illegal gate address: station 256, memory type 10, address 16, bit -1, width "
     "16"},
    {"BitTypeCode", [](IoRequest &io, DriverRequest &) { io.gateAddress.memoryType = 0; },
     "QORHT> {F}() illegal gate address: station 65, memory type 0, address 16, bit -1, width "
     "16"},
    {"UnusedCode6",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 6, 0, -1, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 6, address 0, bit -1, width 16"},
    {"Code21",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 21, 0, -1, 32};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 21, address 0, bit -1, width "
     "32"},
    {"TaskCode", [](IoRequest &io, DriverRequest &) { io.gateAddress.memoryType = 252; },
     "QORHT> {F}() illegal gate address: station 65, memory type 252, address 16, bit -1, width "
     "16"},
    {"NegativeCode", [](IoRequest &io, DriverRequest &) { io.gateAddress.memoryType = -1; },
     "QORHT> {F}() illegal gate address: station 65, memory type -1, address 16, bit -1, width "
     "16"},
    {"WordWithWidth32", [](IoRequest &io, DriverRequest &) { io.gateAddress.width = 32; },
     "QORHT> {F}() illegal gate address: station 65, memory type 10, address 16, bit -1, width "
     "32"},
    {"OneBitWithWidth16",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 14, 0, -1, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 14, address 0, bit -1, width "
     "16"},
    {"DoubleWordWithWidth16",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 16, 0, -1, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 16, address 0, bit -1, width "
     "16"},
    {"Bit16",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 8, 0, 16, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 8, address 0, bit 16, width 16"},
    {"BitBelowMinusOne",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 9, 0, -2, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 9, address 0, bit -2, width 16"},
    {"BitOnWordType", [](IoRequest &io, DriverRequest &) { io.gateAddress.bit = 0; },
     "QORHT> {F}() illegal gate address: station 65, memory type 10, address 16, bit 0, width "
     "16"},
    {"BitOnOneBitType",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 2, 0, 3, 1};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 2, address 0, bit 3, width 1"},
    {"NegativeAddress", [](IoRequest &io, DriverRequest &) { io.gateAddress.address = -1; },
     "QORHT> {F}() illegal gate address: station 65, memory type 10, address -1, bit -1, width "
     "16"},
    {"WordAddressPastSixDigits",
     [](IoRequest &io, DriverRequest &) { io.gateAddress.address = 0x1000000; },
     "QORHT> {F}() illegal gate address: station 65, memory type 10, address 16777216, bit -1, "
     "width 16"},
    {"BitAddressPastSixDigits",
     [](IoRequest &io, DriverRequest &) {
         // Bit-in-word types accept addresses only up to 0xFFFFF, as the limits test shows. So
         // 0x100000 is refused even though it fits in six hex digits.
         io.gateAddress = {'A', 11, 0x100000, 0, 16};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 11, address 1048576, bit 0, "
     "width 16"},
    {"DoubleWordAddressPastSixDigits",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 19, 0x800000, -1, 32};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 19, address 8388608, bit -1, "
     "width 32"},
    {"DoubleWordAddressThatWraps",
     [](IoRequest &io, DriverRequest &) {
         io.gateAddress = {'A', 19, INT32_MAX, -1, 32};
     },
     "QORHT> {F}() illegal gate address: station 65, memory type 19, address 2147483647, bit -1, "
     "width 32"},
    {"NoStorage", [](IoRequest &io, DriverRequest &) { io.data = nullptr; },
     "QORHT> {F}() no value storage"},
    {"NoParams", [](IoRequest &, DriverRequest &request) { request.params = nullptr; },
     "QORHT> {F}() no context or parameters"},
    {"NoContext", [](IoRequest &, DriverRequest &request) { request.context = nullptr; },
     "QORHT> {F}() no context or parameters"},
};

// Every handler must refuse every row with result 2, writing only its one log line and doing so
// before anything else happens. That means no frame, no purge, no change to the request or
// storage, and no change to the occupied mark.
TEST_F(EngineTest, HandlersRefuseWhatTheyCannotServeBeforeSendingAnything) {
    for (const HandlerRow &handler : kHandlers) {
        for (const RefusalRow &row : kRefusals) {
            SCOPED_TRACE(std::string(handler.name) + " " + row.name);
            SetUp();
            // The station is left unoccupied, so a preamble would put frames on the line at once.
            // An empty line therefore proves the refusal comes before any preamble.
            context_.stations['A'].occupied = 0; // a preamble would send at once
            row.change(io_, request_);
            // Snapshots the request and storage after the change, so the checks below catch any
            // write the handler makes while refusing.
            const IoRequest ioBefore = io_;
            unsigned char storageBefore[sizeof storage_];
            std::memcpy(storageBefore, storage_, sizeof storage_);

            EXPECT_EQ(handler.handler(&request_), 2);

            EXPECT_EQ(Log(),
                      (std::vector<LogLine>{{8, Replace(row.message, "{F}", handler.name)}}));
            EXPECT_TRUE(Line().frames.empty());
            EXPECT_EQ(Line().purges, 0);
            EXPECT_EQ(std::memcmp(&io_, &ioBefore, sizeof io_), 0);
            EXPECT_EQ(std::memcmp(storage_, storageBefore, sizeof storage_), 0);
            EXPECT_EQ(context_.stations['A'].occupied, 0);
        }
    }
}

// Each limit is the largest value the refusal rows allow, and a count of 0 is accepted too. No
// answer is scripted for these gates, so an accepted request shows up as twelve telegrams on the
// line.
TEST_F(EngineTest, HandlersServeTheLimitsThemselves) {
    struct Limit {
        GateAddress gate;
        int32_t count;
    };
    const Limit limits[] = {
        {{'A', 2, 0xFFFFFF, -1, 1}, 240},  {{'A', 13, 0xFFFFFF, -1, 16}, 120},
        {{'A', 20, 0x7FFFFF, -1, 32}, 60}, {{'A', 12, 0xFFFFF, 15, 16}, 0},
        {{255, 15, 0, -1, 1}, 0},
    };
    for (const HandlerRow &handler : kHandlers) {
        for (const Limit &limit : limits) {
            SetUp();
            // Station 255 is marked occupied so that its gate also runs without a preamble.
            context_.stations[255].occupied = 1;
            io_.gateAddress = limit.gate;
            io_.count = limit.count;
            handler.handler(&request_);
            EXPECT_EQ(Frames('\x02'), 12) << handler.name << " count " << limit.count << "\n"
                                          << LogText();
        }
    }
}

// --- Waiting -----------------------------------------------------------------

TEST_F(EngineTest, TransactionWaitsOnlyForGapsTimeOutsAndTheBusyPause) {
    // The gap is 7 ms and the port time-out is 300 ms. The first exchange stays silent after the
    // telegram, so reading the ACK costs one port time-out. The second answers two EOTs and then
    // the busy code 05, which forces the 2000 ms pause. The third succeeds.
    context_.interFrameGap = 7;
    Line().timeoutMs = 300;
    controller_->Script(Body(true),
                        {Answers("", {}),
                         Answers(AckMessage(), {EotMessage(), EotMessage(),
                                                ResponseFrame(false, "05", "40", "0000")}),
                         Answers(AckMessage(), {ResponseFrame(false, "00", "40", "0007")})});
    const int64_t start = Line().nowMs;

    EXPECT_EQ(Run(true), 0) << LogText();

    // Frames: 3 telegrams and 4 ENQs, each after the gap; one pause of 2000 ms
    // after code 5; one silent ACK read costing one port time-out.
    std::vector<uint32_t> expected = {7, 7, 7, 7, 7, 2000, 7, 7};
    EXPECT_EQ(Line().sleeps, expected);
    const int64_t slept = std::accumulate(Line().sleeps.begin(), Line().sleeps.end(), int64_t{0});
    // Elapsed time must equal the slept time, 7 × 7 + 2000 = 2049 ms, plus the single 300 ms
    // time-out, which is 2349 ms. Any other wait or read delay would show up here.
    EXPECT_EQ(Line().nowMs - start, slept + 300);
    EXPECT_EQ(WordValue(), 7);
}

} // namespace
