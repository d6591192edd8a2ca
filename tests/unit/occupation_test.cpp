// Station occupation: the preamble of reads and writes, WarmStart and EndQor.
#include "exchange/occupation.h"
#include "exchange/transactions.h"
#include "host/driver.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Request body that SingleRead sends for the fixture's io_ request; the expected body lists
// compare against it, and SetUp scripts an answer for it.
const std::string kReadBody = "400A00001001";
const std::string kWriteBody = "420A000010010001";

// Stations A (loop 1, unit 2) and C (loop 1, unit 3), neither occupied.
class OccupationTest : public ::testing::Test {
protected:
    // Each row loop calls SetUp again, so every row starts from the same line, log, context and
    // script; driverEnded is zeroed because an ended driver serves no further command through
    // QorMain.
    void SetUp() override {
        ResetLine();
        ClearLog();
        qor::driverEnded = 0;
        ResetEngineContext(context_);
        context_.stations['A'] = {0x02, 0x01, 0xFF, 0};
        context_.stations['C'] = {0x03, 0x01, 0xFF, 0};
        // Gate address on station 'A' with memoryType 10; the tests check that memoryType is still
        // 10 after a transfer, whether the preamble succeeded or failed.
        io_.gateAddress = {'A', 10, 0x10, -1, 16};
        io_.count = 1;
        io_.data = &cell_;
        cell_ = 0x00010000; // second unit 1 on a little-endian host
        request_.context = &context_;
        request_.params = &io_;
        controller_ = std::make_unique<ScriptedController>();
        // Plain reads and writes succeed on their own bodies, so only the task a row scripts
        // differently can fail.
        const std::string readAnswer = ResponseFrame(false, "00", "40", "0001");
        controller_->Script(kReadBody, {Answers(readAnswer)});
        controller_->Script(kWriteBody, {Answers(ResponseFrame(false, "00", "42"))});
    }

    // Builds an exchange whose poll returns the given response frame.
    static Exchange Answers(const std::string &response) {
        Exchange exchange;
        exchange.polls = {response};
        return exchange;
    }
    // Clears the acknowledgement, so the controller stays silent; a silent task is sent 12 times
    // and gives result 2, while a refusing answer gives result 1 after one telegram.
    static Exchange Silence() {
        Exchange exchange;
        exchange.ack.clear();
        return exchange;
    }
    // Content (header and body) of a telegram to station A or C.
    static std::string To(char station, const std::string &body) {
        // Any code other than 'A' gets station C's prefix.
        return std::string(station == 'A' ? "001020000" : "001030000") + body;
    }

    // Calls the handlers directly rather than through QorMain, both on the same request_, context_
    // and io_.
    int32_t Transfer(bool read) {
        return read ? qor::SingleRead(&request_) : qor::SingleWrite(&request_);
    }

    DriverContext context_;
    IoRequest io_{};
    DriverRequest request_{};
    uint32_t cell_ = 0;
    std::unique_ptr<ScriptedController> controller_;
};

// --- The preamble of reads and writes ---------------------------------------

TEST_F(OccupationTest, FirstTransferOccupiesTheStationOnce) {
    // first holds the bodies of the first transfer; its last entry is the transfer's own body,
    // which is re-scripted below so that a successful answer is ready for it.
    struct Row {
        bool read;
        int32_t occupation;
        std::vector<std::string> first;
    };
    // With occupation on, forced release 1701 and read occupation 1601 come first; with it off,
    // only 1701 comes first and the transfer's own body differs from kReadBody and kWriteBody.
    const Row rows[] = {
        {true, 1, {"1701", "1601", kReadBody}},
        {true, 0, {"1701", "A00A00001001"}},
        {false, 1, {"1701", "1601", kWriteBody}},
        {false, 0, {"1701", "A20A000010010001"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.read ? "read" : "write") + " occupation " +
                     std::to_string(row.occupation));
        SetUp();
        context_.occupationEnabled = row.occupation;
        const std::string own = row.first.back();
        // The read answer carries data "0001"; the write answer carries none.
        controller_->Script(own,
                            {Answers(ResponseFrame(false, "00", "40", row.read ? "0001" : ""))});

        ASSERT_EQ(Transfer(row.read), 0) << LogText();
        EXPECT_EQ(controller_->Bodies(), row.first);
        EXPECT_EQ(context_.stations['A'].occupied, 1);
        EXPECT_EQ(io_.gateAddress.memoryType, 10);

        // The station is now marked occupied, so the second transfer adds exactly its own body to
        // the list.
        ASSERT_EQ(Transfer(row.read), 0);
        std::vector<std::string> both = row.first;
        both.push_back(own);
        EXPECT_EQ(controller_->Bodies(), both) << "the second transfer has no preamble";
    }
}

TEST_F(OccupationTest, FailedPreambleClearsTheFlagAndRunsAgainNextTime) {
    struct Row {
        const char *name;
        bool read;
        const char *failingTask;
        Exchange failure;
        int32_t result;
        std::vector<std::string> bodies;
        std::string message;
    };
    // Worked counts: silent 1701 gives 12 telegrams and result 2; refused 1701 gives one telegram
    // and result 1; refused 1601 gives 1701 plus 1601; silent 1601 gives one 1701 plus 12 of 1601,
    // 13 in all.
    const Row rows[] = {
        {"ForcedReleaseSilentRead", true, "1701", Silence(), 2,
         std::vector<std::string>(12, "1701"),
         "QORHT> DoRead() forced release failed for station 'A'"},
        {"ForcedReleaseRefusedWrite",
         false,
         "1701",
         Answers(ResponseFrame(false, "01", "17")),
         1,
         {"1701"},
         "QORHT> DoWrite() forced release failed for station 'A'"},
        {"ReadOccupationRefusedRead",
         true,
         "1601",
         Answers(ResponseFrame(false, "01", "16")),
         1,
         {"1701", "1601"},
         "QORHT> DoRead() read occupation failed for station 'A'"},
        {"ReadOccupationSilentWrite",
         false,
         "1601",
         Silence(),
         2,
         {"1701", "1601", "1601", "1601", "1601", "1601", "1601", "1601", "1601", "1601", "1601",
          "1601", "1601"},
         "QORHT> DoWrite() read occupation failed for station 'A'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Replaces the answer of the failing task only; every other body keeps SetUp's script.
        controller_->Script(row.failingTask, {row.failure});

        EXPECT_EQ(Transfer(row.read), row.result);

        EXPECT_EQ(controller_->Bodies(), row.bodies);
        EXPECT_EQ(context_.stations['A'].occupied, 0);
        EXPECT_EQ(io_.gateAddress.memoryType, 10);
        const std::string handler =
            row.read ? "QORHT> Single Read() , ret val is " : "QORHT> SingleWrite() , ret val is ";
        // The last two log lines are the failure named by handler and step, then the handler's
        // result line, both at level 8.
        ASSERT_GE(Log().size(), 2u);
        EXPECT_EQ(Log()[Log().size() - 2], (LogLine{8, row.message}));
        EXPECT_EQ(Log().back(), (LogLine{8, handler + std::to_string(row.result)}));

        // The next transfer starts the preamble again; now it succeeds.
        controller_->Script(row.failingTask, {});
        // Only bodies sent after this point belong to the repeated transfer, so the list is sliced
        // from here.
        const std::size_t before = controller_->Bodies().size();
        EXPECT_EQ(Transfer(row.read), 0) << LogText();
        const std::vector<std::string> all = controller_->Bodies();
        std::vector<std::string> again(all.begin() + static_cast<std::ptrdiff_t>(before),
                                       all.end());
        EXPECT_EQ(again,
                  (std::vector<std::string>{"1701", "1601", row.read ? kReadBody : kWriteBody}));
        EXPECT_EQ(context_.stations['A'].occupied, 1);
    }
}

// Without a port each send fails: the forced release logs 12 retries under DoRead even for a
// write, and then gives result 2.
TEST_F(OccupationTest, WithoutPortTheForcedReleaseFailsInEveryAttempt) {
    context_.portHandle = QOR_NO_PORT;
    EXPECT_EQ(qor::SingleWrite(&request_), 2);
    std::vector<LogLine> expected;
    for (int attempt = 1; attempt <= 12; ++attempt) {
        expected.push_back(
            {8, "QORHT> DoRead() Send task code error, retry " + std::to_string(attempt)});
    }
    expected.push_back({8, "QORHT> DoWrite() forced release failed for station 'A'"});
    expected.push_back({8, "QORHT> SingleWrite() , ret val is 2"});
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(context_.stations['A'].occupied, 0);
    EXPECT_EQ(io_.gateAddress.memoryType, 10);
}

// --- WarmStart ----------------------------------------------------------------

class WarmStartTest : public OccupationTest {
protected:
    // Points request_.params at params_ and goes through QorMain, so the command dispatch is
    // exercised as well.
    int32_t WarmStart(int32_t station) {
        params_.station = station;
        request_.params = &params_;
        request_.command = QOR_WARM_START;
        return QorMain(&request_);
    }
    WarmStartParams params_{};
};

TEST_F(WarmStartTest, SendsTheTasksAnewAndOccupiesTheStation) {
    struct Row {
        int32_t occupation;
        uint8_t occupiedBefore;
        std::vector<std::string> bodies;
    };
    // The tasks are sent again even when the station is already occupied; occupation off sends
    // only 1701, and every row ends with the station marked occupied.
    const Row rows[] = {
        {1, 0, {"1701", "1601"}},
        {1, 1, {"1701", "1601"}},
        {0, 0, {"1701"}},
        {0, 1, {"1701"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "occupation " << row.occupation << " occupied " << int(row.occupiedBefore));
        SetUp();
        context_.occupationEnabled = row.occupation;
        context_.stations['A'].occupied = row.occupiedBefore;

        EXPECT_EQ(WarmStart('A'), 0);

        EXPECT_EQ(controller_->Bodies(), row.bodies);
        EXPECT_EQ(context_.stations['A'].occupied, 1);
        EXPECT_EQ(request_.params, &params_);
        EXPECT_EQ(Log(), (std::vector<LogLine>{{8, "QORHT> WarmStart() station 'A', OK"}}));
    }
}

TEST_F(WarmStartTest, FailedTaskClearsTheFlagAndReturnsItsResult) {
    struct Row {
        const char *task;
        Exchange failure;
        int32_t result;
        std::size_t telegrams;
        const char *message;
    };
    // Telegram counts follow the retry rule: 12 for silent 1701, 1 for refused 1701, 2 for 1701
    // plus refused 1601, and 13 for 1701 plus 12 silent 1601.
    const Row rows[] = {
        {"1701", Silence(), 2, 12, "QORHT> WarmStart() station 'A', FORCED RELEASE failed"},
        {"1701", Answers(ResponseFrame(false, "01", "17")), 1, 1,
         "QORHT> WarmStart() station 'A', FORCED RELEASE failed"},
        {"1601", Answers(ResponseFrame(false, "01", "16")), 1, 2,
         "QORHT> WarmStart() station 'A', READ OCCUPATE failed"},
        {"1601", Silence(), 2, 13, "QORHT> WarmStart() station 'A', READ OCCUPATE failed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.task) + " result " + std::to_string(row.result));
        SetUp();
        // The flag starts set, so the check below shows that a failure clears it.
        context_.stations['A'].occupied = 1;
        controller_->Script(row.task, {row.failure});

        EXPECT_EQ(WarmStart('A'), row.result);

        EXPECT_EQ(controller_->Bodies().size(), row.telegrams);
        EXPECT_EQ(context_.stations['A'].occupied, 0);
        EXPECT_EQ(request_.params, &params_);
        EXPECT_EQ(Log().back(), (LogLine{8, row.message}));
    }
}

TEST_F(WarmStartTest, StationCodeIsUsedUnchanged) {
    // 'a' is another entry than 'A', never configured: its telegrams carry
    // FF as loop and unit.
    EXPECT_EQ(WarmStart('a'), 0) << LogText();
    EXPECT_EQ(controller_->frames.at(0).content, "0FFFF00001701");
    // The station table is indexed by the code as given, so 'a' gets its own entry and 'A' stays
    // unoccupied.
    EXPECT_EQ(context_.stations['a'].occupied, 1);
    EXPECT_EQ(context_.stations['A'].occupied, 0);
    EXPECT_EQ(Log().back(), (LogLine{8, "QORHT> WarmStart() station 'a', OK"}));
}

TEST_F(WarmStartTest, RefusesWhatItCannotServe) {
    struct Row {
        const char *name;
        int32_t station;
        bool noParams;
        bool noContext;
        const char *message;
    };
    // Codes outside 0 to 255 and a missing context or parameter block are all refused with result
    // 2 and a single level-8 message.
    const Row rows[] = {
        {"Negative", -1, false, false, "QORHT> WarmStart() station -1 out of range"},
        {"Above255", 256, false, false, "QORHT> WarmStart() station 256 out of range"},
        {"Huge", INT32_MAX, false, false, "QORHT> WarmStart() station 2147483647 out of range"},
        {"NoParams", 'A', true, false, "QORHT> WarmStart() no context or parameters"},
        {"NoContext", 'A', false, true, "QORHT> WarmStart() no context or parameters"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        params_.station = row.station;
        request_.params = row.noParams ? nullptr : &params_;
        request_.context = row.noContext ? nullptr : &context_;
        // The byte copy lets the memcmp below show that a refused request is left unchanged.
        const DriverRequest before = request_;

        EXPECT_EQ(qor::WarmStart(&request_), 2);

        EXPECT_EQ(Log(), (std::vector<LogLine>{{8, row.message}}));
        EXPECT_TRUE(Line().frames.empty());
        EXPECT_EQ(std::memcmp(&request_, &before, sizeof request_), 0);
        EXPECT_EQ(context_.stations['A'].occupied, 0);
    }
}

// --- EndQor ---------------------------------------------------------------------

class EndQorTest : public OccupationTest {
protected:
    int32_t EndQor() {
        request_.params = &io_; // whatever the host left there comes back
        request_.command = QOR_END;
        return QorMain(&request_);
    }
    // driverEnded is namespace-level state that EndQor sets to 1, so it is zeroed here for the
    // tests that follow.
    void TearDown() override { qor::driverEnded = 0; }
};

// C is marked first, yet the release telegrams go to A before C; A's silent release fails after 12
// attempts, C is still released, and the result stays 0.
TEST_F(EndQorTest, ReleasesOccupiedStationsInOrderAndGoesOnAfterAFailure) {
    context_.stations['C'].occupied = 1;
    context_.stations['A'].occupied = 1;
    controller_->Script(To('A', "1600"), {Silence()});
    std::vector<int32_t> endedWhenSent;
    // Records driverEnded at every telegram, which shows that the driver is marked ended before
    // the first release is sent.
    controller_->onTelegram = [&endedWhenSent](const SeenFrame &) {
        endedWhenSent.push_back(qor::driverEnded.load());
    };

    EXPECT_EQ(EndQor(), 0);

    std::vector<std::string> contents;
    for (const SeenFrame &frame : controller_->frames) {
        if (frame.kind == SeenFrame::kTelegram) {
            contents.push_back(frame.content);
        }
    }
    // 12 silent attempts for A, then one telegram for C, 13 in all.
    std::vector<std::string> expected(12, To('A', "1600"));
    expected.push_back(To('C', "1600"));
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(endedWhenSent, std::vector<int32_t>(13, 1)) << "ended before the first telegram";
    EXPECT_EQ(CountLog("QORHT> EndQor() release of read occupation failed for station 'A'"), 1);
    EXPECT_EQ(CountLog("QORHT> EndQor() release of read occupation failed for station 'C'"), 0);
    EXPECT_EQ(Log().back(), (LogLine{8, "QORHT> EndQor() exited, 0"}));
    // The release telegrams leave both occupied flags set.
    EXPECT_EQ(context_.stations['A'].occupied, 1);
    EXPECT_EQ(context_.stations['C'].occupied, 1);
    EXPECT_EQ(request_.params, &io_);
    EXPECT_EQ(qor::driverEnded.load(), 1);
}

// With read occupation off, EndQor sends nothing, whatever the stations' flags.
TEST_F(EndQorTest, WithoutReadOccupationNothingIsReleased) {
    context_.occupationEnabled = 0;
    context_.stations['A'].occupied = 1;
    EXPECT_EQ(EndQor(), 0);
    EXPECT_TRUE(Line().frames.empty());
    EXPECT_EQ(Log().back(), (LogLine{8, "QORHT> EndQor() exited, 0"}));
    EXPECT_EQ(context_.stations['A'].occupied, 1);
    EXPECT_EQ(request_.params, &io_);
}

TEST_F(EndQorTest, EndedDriverServesNoFurtherCommand) {
    context_.stations['A'].occupied = 1;
    ASSERT_EQ(EndQor(), 0);
    const std::size_t frames = Line().frames.size();
    ClearLog();
    request_.params = &io_;
    request_.command = QOR_SINGLE_READ;
    // After EndQor, QorMain returns 0 for a read without sending a frame or writing a log line.
    EXPECT_EQ(QorMain(&request_), 0);
    EXPECT_EQ(Line().frames.size(), frames);
    EXPECT_TRUE(Log().empty());
}

TEST_F(EndQorTest, AcceptsNoParamsAndRefusesNoContext) {
    request_.params = nullptr;
    EXPECT_EQ(qor::EndQor(&request_), 0);
    EXPECT_EQ(request_.params, nullptr);
    EXPECT_EQ(Log().back(), (LogLine{8, "QORHT> EndQor() exited, 0"}));

    // SetUp zeroes driverEnded again, so the 1 checked below comes from the refused call without a
    // context.
    SetUp();
    request_.context = nullptr;
    request_.command = QOR_END;
    EXPECT_EQ(QorMain(&request_), 2);
    EXPECT_EQ(qor::driverEnded.load(), 1);
    EXPECT_EQ(Log(), (std::vector<LogLine>{{8, "QORHT> EndQor() no context"}}));
}

} // namespace
