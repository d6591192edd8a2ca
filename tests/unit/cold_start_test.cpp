/*
 * Checks the driver's cold start as the host calls it: through QorMain with a QOR_COLD_START
 * request, against a fake line, a captured log and a temporary directory for the init file. SetUp
 * resets the global ended flag, the fake line and the log, and refills the context and the port
 * settings. Loops that call SetUp again keep the same directory, so they remove or rewrite the
 * file themselves. Each test then compares the whole log, the context fields and what the fake
 * line saw opened or sent.
 */
#include "host/driver.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using testing_support::ClearLog;
using testing_support::Line;
using testing_support::Log;
using testing_support::LogLine;
using testing_support::LogText;
using testing_support::ResetLine;
using testing_support::TempDirectory;

namespace {

// These are the lines that every successful cold start here begins or ends with, so each expected
// log differs only in its middle.
const LogLine kVersion = {8, "QORHT> version compiled on Nov 15 1999 at time 10:30:27"};
const LogLine kNoFile = {8, "QORHT> ColdStart() Info, no initfile found"};
const LogLine kExited = {8, "QORHT> ColdStart() exited, 0"};
const LogLine kOccupationUsed = {8, "QORHT> ColdStart() info: READ OCCUPATION used"};
const LogLine kNoOccupationUsed = {8, "QORHT> ColdStart() info: NO READ OCCUPATION used"};

class ColdStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        qor::driverEnded = 0;
        ResetLine();
        ClearLog();
        // A fresh host allocation holds anything.
        std::memset(&context, 0xA5, sizeof context);
        // Because of the 0xA5 fill, a field the cold start never writes still holds 0xA5 bytes, so
        // checks of defaults such as each station's 0xFF prove the field was written. params is
        // zeroed so that repeated SetUp calls start alike.
        params = ColdStartParams{};
        std::strcpy(params.portName, "COM1");
        params.timeout = 250;
        params.baudRate = 19200;
        params.dataBits = 7;
        params.stopBits = 0;
        params.parity = 2;
    }
    void TearDown() override { qor::driverEnded = 0; }

    // Builds one QOR_COLD_START request on the fixture's context and params. In these tests,
    // openPort 0 leaves the line untouched and 1 opens the named port.
    int32_t ColdStart(int32_t openPort, int32_t instance = 1) {
        params.openPort = openPort;
        DriverRequest request{};
        request.context = &context;
        request.command = QOR_COLD_START;
        request.instance = instance;
        request.params = &params;
        return QorMain(&request);
    }

    TempDirectory directory;
    DriverContext context;
    ColdStartParams params{};
};

TEST_F(ColdStartTest, WithoutPortTakesSettingsAndIntFile) {
    directory.Write("QORHT01.INT", "IFG = 20\nOCCUPATION = NO\nA : 01 02\n");
    // "COM1" ends at byte 4, so the X in the last byte makes the memcmp over the whole field pass
    // only if every byte is copied, not just the string.
    params.portName[11] = 'X'; // the host's 12 bytes are taken as they are
    ASSERT_EQ(ColdStart(0), 0);
    const std::vector<LogLine> expected = {
        kVersion,
        {8, "QORHT> ReadIntFile() IFG = 20"},
        {8, "QORHT> ReadIntFile() A= loop 01h, unit 02h"},
        kExited,
    };
    EXPECT_EQ(Log(), expected) << LogText();
    // The timeout is stored as given. Its 10 ms unit shows only in the fake line's 2500 ms in the
    // open-port test.
    EXPECT_EQ(context.timeout, 250);
    EXPECT_EQ(context.portHandle, QOR_NO_PORT);
    EXPECT_EQ(std::memcmp(context.portSettings.portName, params.portName, QOR_PORT_NAME_SIZE), 0);
    EXPECT_EQ(context.portSettings.baudRate, 19200);
    EXPECT_EQ(context.portSettings.dataBits, 7);
    EXPECT_EQ(context.portSettings.stopBits, 0);
    EXPECT_EQ(context.portSettings.parity, 2);
    EXPECT_EQ(context.startMark, 787);
    EXPECT_EQ(context.interFrameGap, 20u);
    // OCCUPATION = NO gives 0. Office stays 0xFF because the A line has only two values.
    EXPECT_EQ(context.occupationEnabled, 0);
    EXPECT_EQ(context.stations['A'].loop, 0x01);
    EXPECT_EQ(context.stations['A'].unit, 0x02);
    EXPECT_EQ(context.stations['A'].office, 0xFF);
    EXPECT_TRUE(Line().openPorts.empty());
    EXPECT_TRUE(Line().frames.empty());
}

TEST_F(ColdStartTest, DefaultsWithoutIntFile) {
    // Calling SetUp on each pass clears the log and refills the context. The values 0 and -1 are
    // stored as they are, not replaced by a default.
    for (int32_t timeout : {0, -1, 250}) {
        SetUp();
        params.timeout = timeout;
        ASSERT_EQ(ColdStart(0), 0);
        const std::vector<LogLine> expected = {kVersion, kNoFile, kExited};
        EXPECT_EQ(Log(), expected) << LogText();
        EXPECT_EQ(context.timeout, timeout);
        // Without a file, IFG is 10 and occupation is on. Every station is reset, not only those a
        // file would name.
        EXPECT_EQ(context.interFrameGap, 10u);
        EXPECT_EQ(context.occupationEnabled, 1);
        for (const StationEntry &entry : context.stations) {
            EXPECT_EQ(entry.loop, 0xFF);
            EXPECT_EQ(entry.unit, 0xFF);
            EXPECT_EQ(entry.office, 0xFF);
            EXPECT_EQ(entry.occupied, 0);
        }
    }
}

// Ended stays ended for the life of the loaded library: a ColdStart that
// another thread's EndQor overtakes must not put the library back in service.
TEST_F(ColdStartTest, LeavesTheEndedFlagAsItIs) {
    qor::driverEnded = 1;
    DriverRequest request{};
    request.context = &context;
    request.command = QOR_COLD_START;
    request.params = &params;
    // Through QorMain an ended library does nothing, ColdStart included.
    EXPECT_EQ(QorMain(&request), 0);
    EXPECT_TRUE(Log().empty());
    // Called directly, the cold start still returns 0 and leaves driverEnded at 1, so the next
    // QorMain still does nothing.
    EXPECT_EQ(qor::ColdStart(&request), 0);
    EXPECT_EQ(qor::driverEnded.load(), 1);
    EXPECT_EQ(QorMain(&request), 0);
    qor::driverEnded = 0;
}

TEST_F(ColdStartTest, OpensThePortAndReportsOccupation) {
    struct Case {
        const char *intFile; // nullptr: none
        std::vector<LogLine> intLog;
        LogLine info;
    };
    const std::vector<Case> cases = {
        {nullptr, {kNoFile}, kOccupationUsed},
        {"OCCUPATION = YES\n", {}, kOccupationUsed},
        {"OCCUPATION = NO\nIFG=3\n", {{8, "QORHT> ReadIntFile() IFG = 3"}}, kNoOccupationUsed},
    };
    for (const Case &c : cases) {
        SetUp();
        // The directory outlives SetUp, so the previous pass's file is removed first. With no
        // file, occupation stays in use just as with YES; only NO turns it off.
        directory.Remove("QORHT.INT");
        if (c.intFile != nullptr) {
            directory.Write("QORHT.INT", c.intFile);
        }
        ASSERT_EQ(ColdStart(1), 0) << LogText();
        std::vector<LogLine> expected = {kVersion};
        expected.insert(expected.end(), c.intLog.begin(), c.intLog.end());
        // The fake line hands out handle 100 for COM1, and both the context and the fake's
        // open-port table hold it.
        expected.push_back({32, "QORHT> ColdStart() port COM1 opened, file handle 100"});
        expected.push_back(c.info);
        expected.push_back(kExited);
        EXPECT_EQ(Log(), expected) << LogText();
        EXPECT_EQ(context.portHandle, 100u);
        ASSERT_EQ(Line().openPorts.count(100), 1u);
        EXPECT_EQ(Line().openPorts.at(100), "COM1");
        // The time-out step ran with the context's timeout of 250 x 10 ms.
        EXPECT_EQ(Line().timeoutMs, 2500u);
        EXPECT_TRUE(Line().frames.empty());
    }
}

TEST_F(ColdStartTest, UnknownDeviceFailsAfterTakingEverythingElse) {
    std::strcpy(params.portName, "COM9");
    directory.Write("QORHT.INT", "IFG = 30\n");
    // COM9 is unknown to the fake line, so the call returns 1 and logs no exit line. IFG,
    // startMark and the port name are still set, and portHandle is QOR_NO_PORT rather than the
    // 0xA5 fill.
    EXPECT_EQ(ColdStart(1), 1);
    const std::vector<LogLine> expected = {
        kVersion,
        {8, "QORHT> ReadIntFile() IFG = 30"},
        {32, "QORHT> OpenCom() exited with error"},
        {32, "QORHT> ColdStart() unable to open COM9 port"},
    };
    EXPECT_EQ(Log(), expected) << LogText();
    EXPECT_EQ(context.portHandle, QOR_NO_PORT);
    EXPECT_EQ(context.interFrameGap, 30u);
    EXPECT_EQ(context.startMark, 787);
    EXPECT_STREQ(context.portSettings.portName, "COM9");
    EXPECT_TRUE(Line().openPorts.empty());
}

TEST_F(ColdStartTest, RepeatedColdStartRereadsTheFileAndClearsOccupation) {
    for (int32_t openPort : {0, 1}) {
        SetUp();
        directory.Write("QORHT.INT", "A : 01 02 03\nB : 04 05\n");
        ASSERT_EQ(ColdStart(openPort), 0) << LogText();
        // These are changes the second cold start must undo. The occupied flags, IFG and the
        // occupation switch are not in the new file, so that run has to reset them.
        context.stations['A'].occupied = 1;
        context.stations['B'].occupied = 1;
        context.interFrameGap = 77;
        context.occupationEnabled = 0;

        // The new file names only B, so A must fall back to 0xFF while B takes 06 07.
        directory.Write("QORHT.INT", "B : 06 07\n");
        // Clearing the log means CountLog below sees only the second run, which must log its exit
        // with 0 exactly once.
        ClearLog();
        ASSERT_EQ(ColdStart(openPort), 0) << "openPort " << openPort << ":\n" << LogText();
        EXPECT_EQ(context.stations['A'].loop, 0xFF);
        EXPECT_EQ(context.stations['A'].office, 0xFF);
        EXPECT_EQ(context.stations['A'].occupied, 0);
        EXPECT_EQ(context.stations['B'].loop, 0x06);
        EXPECT_EQ(context.stations['B'].unit, 0x07);
        EXPECT_EQ(context.stations['B'].occupied, 0);
        EXPECT_EQ(context.interFrameGap, 10u);
        EXPECT_EQ(context.occupationEnabled, 1);
        // No release telegram or anything else went out.
        EXPECT_TRUE(Line().frames.empty()) << "openPort " << openPort;
        EXPECT_EQ(testing_support::CountLog("QORHT> ColdStart() exited, 0"), 1);
    }
}

} // namespace
