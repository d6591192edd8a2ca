// The POSIX serial layer and the port commands on real pseudo-terminals: the
// driver opens the slave, the test plays the far end on the master.
#include "child_process.h"
#include "host/driver.h"
#include "link/port_commands.h"
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using testing_support::ClearLog;
using testing_support::HasLog;
using testing_support::Log;
using testing_support::LogLine;
using testing_support::LogText;
using testing_support::Pty;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int Descriptor(platform::PortHandle port) {
    return static_cast<int>(port);
}

bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

std::string ReadPort(platform::PortHandle port, uint32_t count, int32_t *result = nullptr) {
    std::vector<char> buffer(count + 1);
    int32_t n = platform::ReadPort(port, buffer.data(), count);
    if (result != nullptr) {
        *result = n;
    }
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

int32_t WritePort(platform::PortHandle port, const std::string &bytes) {
    return platform::WritePort(port, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Runs `child` in a forked process and returns its exit status (or -1).
template <typename Child> int InChild(Child child) {
    return child_process::RunInFork(child);
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
        qor::driverEnded = 0;
        ClearLog();
    }

    void TearDown() override {
        for (DriverContext *context : {&context, &other}) {
            DriverRequest request = Request(context, QOR_CLOSE_COM);
            qor::CloseCom(&request);
        }
    }

    static DriverRequest Request(DriverContext *context, int32_t command, void *params = nullptr) {
        DriverRequest request{};
        request.context = context;
        request.command = command;
        request.params = params;
        return request;
    }

    int32_t ColdStart(DriverContext &target, const std::string &name, int32_t timeout,
                      int32_t openPort = 1) {
        ColdStartParams params{};
        std::snprintf(params.portName, sizeof params.portName, "%s", name.c_str());
        params.openPort = openPort;
        params.timeout = timeout;
        params.baudRate = 19200;
        params.dataBits = 7;
        params.stopBits = 0;
        params.parity = 2;
        DriverRequest request = Request(&target, QOR_COLD_START, &params);
        return QorMain(&request);
    }

    int32_t Command(DriverContext &target, int32_t command, void *params = nullptr) {
        DriverRequest request = Request(&target, command, params);
        return QorMain(&request);
    }

    // Bytes both ways through the port; shows that it is open and in use.
    void ExpectRoundTrip(Pty &far, platform::PortHandle port) {
        ASSERT_EQ(WritePort(port, "\x05"
                                  "01"),
                  3);
        EXPECT_EQ(far.Read(3, 2000), "\x05"
                                     "01");
        ASSERT_TRUE(far.Write("\x06"));
        EXPECT_EQ(ReadPort(port, 1), "\x06");
    }

    Pty pty;
    DriverContext context{};
    DriverContext other{};
};

TEST_F(SerialPortTest, OpensByDeviceNameAndByPath) {
    std::vector<std::string> names{pty.name()};
    if (pty.path().size() <= 11) {
        names.push_back(pty.path());
    }
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        ClearLog();
        ASSERT_EQ(ColdStart(context, name, 100), 0) << LogText();
        platform::PortHandle port = context.portHandle;
        ASSERT_GE(port, 3u);
        EXPECT_TRUE(HasLog(32, "QORHT> ColdStart() port " + name + " opened, file handle " +
                                   std::to_string(port)))
            << LogText();
        EXPECT_STREQ(context.portSettings.portName, name.c_str());
        ExpectRoundTrip(pty, port);
        EXPECT_EQ(Command(context, QOR_CLOSE_COM), 0);
        EXPECT_FALSE(IsOpenDescriptor(Descriptor(port)));
    }
}

TEST_F(SerialPortTest, SecondOpenIsRefusedAlsoFromThisProcess) {
    ASSERT_EQ(ColdStart(context, pty.name(), 100), 0) << LogText();
    ClearLog();

    EXPECT_EQ(ColdStart(other, pty.name(), 100), 1);
    const std::vector<LogLine> failure{
        {32, "QORHT> OpenCom() exited with error"},
        {32, "QORHT> ColdStart() unable to open " + pty.name() + " port"}};
    ASSERT_GE(Log().size(), 2u);
    EXPECT_EQ(std::vector<LogLine>(Log().end() - 2, Log().end()), failure) << LogText();
    EXPECT_EQ(other.portHandle, QOR_NO_PORT);

    EXPECT_EQ(platform::OpenPort(pty.path().c_str()), 0u);
    EXPECT_EQ(InChild([&] { return platform::OpenPort(pty.name().c_str()) == 0 ? 0 : 1; }), 0);
    ExpectRoundTrip(pty, context.portHandle);
}

// While the driver holds the port even a plain open(2) by another user is
// refused, and after the close it is accepted again: the exclusive mode of
// the terminal must not outlive the port.
TEST_F(SerialPortTest, ExclusiveModeEndsWithTheClose) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    auto plainOpen = [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 2;
        }
        int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 ? 0 : 1;
    };
    ASSERT_EQ(ColdStart(context, pty.name(), 100), 0) << LogText();
    EXPECT_EQ(InChild(plainOpen), 1);
    EXPECT_EQ(Command(context, QOR_CLOSE_COM), 0);
    EXPECT_EQ(InChild(plainOpen), 0);
}

TEST_F(SerialPortTest, OnlyExistingCharacterDevicesOpen) {
    char file[] = "/tmp/qfXXXXXX"; // a path of 11 characters
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const char *const names[] = {file, "ttyQOR9", "/dev/null/x", "", "pts/123456789"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform::OpenPort(name), 0u);
    }
    struct stat status {};
    EXPECT_EQ(stat(file, &status), 0);
    EXPECT_EQ(status.st_size, 0);
    std::remove(file);
}

TEST_F(SerialPortTest, CloseTwiceSucceedsBothTimes) {
    ASSERT_EQ(ColdStart(context, pty.name(), 100), 0) << LogText();
    int fd = Descriptor(context.portHandle);
    ClearLog();
    EXPECT_EQ(Command(context, QOR_CLOSE_COM), 0);
    EXPECT_EQ(Command(context, QOR_CLOSE_COM), 0);
    const std::vector<LogLine> expected{{8, "QORHT> CloseCom() exited 0"},
                                        {8, "QORHT> CloseCom() exited 0"}};
    EXPECT_EQ(Log(), expected) << LogText();
    EXPECT_EQ(context.portHandle, QOR_NO_PORT);
    EXPECT_FALSE(IsOpenDescriptor(fd));
    platform::PortHandle again = platform::OpenPort(pty.name().c_str());
    EXPECT_NE(again, 0u);
    platform::ClosePort(again);
}

TEST_F(SerialPortTest, ReOpenWhileOpenFailsAndTheOpenPortStaysInUse) {
    ASSERT_EQ(ColdStart(context, pty.name(), 100), 0) << LogText();
    platform::PortHandle port = context.portHandle;
    ClearLog();
    EXPECT_EQ(Command(context, QOR_REOPEN_COM), 2);
    const std::vector<LogLine> expected{{32, "QORHT> OpenCom() exited with error"},
                                        {32, "QORHT> ReOpenCom() exited 2"}};
    EXPECT_EQ(Log(), expected) << LogText();
    EXPECT_EQ(context.portHandle, port);
    ExpectRoundTrip(pty, port);
}

TEST_F(SerialPortTest, ReOpenedPortReadsWithTheContextTimeout) {
    ASSERT_EQ(ColdStart(context, pty.name(), 30), 0) << LogText();
    ASSERT_EQ(Command(context, QOR_CLOSE_COM), 0);
    ClearLog();
    ASSERT_EQ(Command(context, QOR_REOPEN_COM), 0);
    EXPECT_EQ(Log(), std::vector<LogLine>({{8, "QORHT> ReOpenCom() exited 0"}})) << LogText();
    auto start = Clock::now();
    int32_t result = -2;
    ReadPort(context.portHandle, 4, &result);
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(result, 0);
    // 300 ms, not the 1000 ms that a port without time-outs would wait.
    EXPECT_GE(elapsed, 240);
    EXPECT_LT(elapsed, 900);
}

TEST_F(SerialPortTest, ChangeOfNameMovesToTheNewDevice) {
    Pty second;
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(ColdStart(context, pty.name(), 100), 0) << LogText();
    ClearLog();

    ChangeParams change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", second.name().c_str());
    change.timeout = 20;
    ASSERT_EQ(Command(context, QOR_CHANGE_PARAMS, &change), 0) << LogText();
    platform::PortHandle port = context.portHandle;
    char handle[32];
    std::snprintf(handle, sizeof handle, "Hf = %X ", static_cast<unsigned>(port));
    const std::vector<LogLine> expected{{8, "QORHT> CloseCom() exited 0"},
                                        {0, "Here in - " + second.name() + " "},
                                        {0, handle},
                                        {8, "QORHT> ChangeQorParams() exited 0"}};
    EXPECT_EQ(Log(), expected) << LogText();
    EXPECT_STREQ(context.portSettings.portName, second.name().c_str());
    ExpectRoundTrip(second, port);

    // The former device was really given up.
    platform::PortHandle former = platform::OpenPort(pty.name().c_str());
    EXPECT_NE(former, 0u);
    platform::ClosePort(former);
}

class OpenPortTest : public SerialPortTest {
protected:
    void SetUp() override {
        SerialPortTest::SetUp();
        ASSERT_EQ(ColdStart(context, pty.name(), 25), 0) << LogText();
        port = context.portHandle;
    }
    platform::PortHandle port = 0;
};

TEST_F(OpenPortTest, ReadWithoutBytesEndsAfterTheTimeout) {
    auto start = Clock::now();
    int32_t result = -2;
    ReadPort(port, 5, &result);
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, 200); // timeout 25 = 250 ms
    EXPECT_LT(elapsed, 750);
}

TEST_F(OpenPortTest, ReadHandsOverWhatArrivedWhenTheTimeoutEnds) {
    ASSERT_TRUE(pty.Write("XY"));
    auto start = Clock::now();
    EXPECT_EQ(ReadPort(port, 5), "XY");
    EXPECT_GE(MillisecondsSince(start), 200);
}

TEST_F(OpenPortTest, ReadReturnsAsSoonAsAllBytesAreThere) {
    platform::SetTimeouts(port, 10000);
    ASSERT_TRUE(pty.Write("AB"));
    // The rest comes while the read waits.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.Write("CD");
    });
    auto start = Clock::now();
    std::string got = ReadPort(port, 4);
    int64_t elapsed = MillisecondsSince(start);
    late.join();
    EXPECT_EQ(got, "ABCD");
    EXPECT_LT(elapsed, 3000);
}

TEST_F(OpenPortTest, ReadAndWriteFailPromptlyWhenTheFarEndCloses) {
    platform::SetTimeouts(port, 10000);
    pty.CloseMaster();
    auto start = Clock::now();
    int32_t result = 0;
    ReadPort(port, 4, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(WritePort(port, "abc"), -1);
    EXPECT_LT(MillisecondsSince(start), 2000);
}

TEST_F(OpenPortTest, ReadHandsOverWhatCameBeforeTheFarEndClosed) {
    platform::SetTimeouts(port, 10000);
    // Bytes queued on the port, as the read will find them (a pty hands them
    // over asynchronously).
    auto queued = [&] {
        int count = -1;
        return ioctl(Descriptor(port), FIONREAD, &count) == 0 ? count : -1;
    };
    auto waitUntil = [](auto condition) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!condition() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    ASSERT_TRUE(pty.Write("Z"));
    waitUntil([&] { return queued() == 1; });
    ASSERT_EQ(queued(), 1);
    // Closes the master once the read has taken the byte in: a hang-up
    // discards whatever is still queued.
    std::thread closer([&] {
        waitUntil([&] { return queued() == 0; });
        pty.CloseMaster();
    });
    auto start = Clock::now();
    int32_t result = 0;
    std::string got = ReadPort(port, 4, &result);
    int64_t elapsed = MillisecondsSince(start);
    closer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got, "Z");
    EXPECT_LT(elapsed, 5000);
}

TEST_F(OpenPortTest, WriteEndsAfterTheTimeoutWhenTheLineDoesNotTakeMore) {
    // Nobody reads the master, so the pty's buffer fills up.
    std::string block(1 << 20, 'x');
    auto start = Clock::now();
    int32_t sent = WritePort(port, block);
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(block.size()));
    EXPECT_GE(elapsed, 200); // timeout 25 = 250 ms
    EXPECT_LT(elapsed, 750);
}

// Every byte value passes unchanged both ways: no CR/LF translation, no
// XON/XOFF, no signal characters, no stripping of the eighth bit.
TEST_F(OpenPortTest, EveryByteValuePassesUnchangedBothWays) {
    platform::SetTimeouts(port, 5000);
    std::string all;
    for (int value = 0; value < 256; ++value) {
        all.push_back(static_cast<char>(value));
    }
    ASSERT_EQ(WritePort(port, all), 256);
    EXPECT_EQ(pty.Read(256, 5000), all);
    ASSERT_TRUE(pty.Write(all));
    EXPECT_EQ(ReadPort(port, 256), all);
}

// Trace lines read back from a trace file, the file removed.
std::vector<std::string> TraceLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    std::remove(path.c_str());
    return lines;
}

std::string TemporaryTracePath() {
    char path[] = "/tmp/qorht_trace_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
    }
    return path;
}

// One line per frame, whatever chunks the bytes came in: a frame ends at its
// CR, at a transfer the other way, at a pause of more than two character
// times or at a read's time-out, which is marked with its own time. Each
// line starts with the UTC wall-clock time of its first byte, the monotonic
// microseconds and the port; "<" is written <3C>, so that bytes never spell
// a name; attempts and purges are events of their own.
TEST_F(OpenPortTest, TraceWritesOneLinePerFrameWithItsTimesAndPort) {
    std::string path = TemporaryTracePath();
    setenv("QORHT_TRACE", path.c_str(), 1);
    platform::ResetLineTrace();
    const time_t before = std::time(nullptr);

    platform::TracePortOpening(pty.name().c_str());
    platform::TraceLinkTimes(250, 20);
    platform::ConfigureLine(port, {9600, 8, 2, 1});
    platform::TraceAttempt(1);
    ASSERT_EQ(WritePort(port, "\x05"
                              "01\x1b"
                              "<ok"),
              7);
    EXPECT_EQ(pty.Read(7, 2000).size(), 7u);
    ASSERT_TRUE(pty.Write("\x02"
                          "AB\r\x04\x06\x15"));
    EXPECT_EQ(ReadPort(port, 7).size(), 7u);
    ReadPort(port, 1); // nothing more: the frame ends at the time-out
    ReadPort(port, 1); // a time-out on a quiet line
    // A frame that comes a byte at a time is still one line.
    ASSERT_TRUE(pty.Write("\x02"
                          "0102\r"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ReadPort(port, 1).size(), 1u);
    }
    // A pause of far more than two character times (2.3 ms at 9600 baud)
    // inside a frame starts a new line.
    ASSERT_TRUE(pty.Write("\x02"
                          "01"));
    EXPECT_EQ(ReadPort(port, 3).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(pty.Write("02\r"));
    EXPECT_EQ(ReadPort(port, 3).size(), 3u);
    // What a purge discards is traced, then counted.
    ASSERT_TRUE(pty.Write("xyz"));
    EXPECT_EQ(ReadPort(port, 1), "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(pty.Write("!"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    platform::TraceAttempt(2);
    platform::Purge(port);

    // A program the host starts does not inherit the trace file.
    int traceDescriptors = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) {
            ++traceDescriptors;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(traceDescriptors, 1);

    unsetenv("QORHT_TRACE");
    platform::ResetLineTrace();
    WritePort(port, "not traced\r");
    const time_t after = std::time(nullptr);

    std::vector<std::string> lines = TraceLines(path);
    const std::string name = pty.name();
    const std::vector<std::string> expected{
        "== open " + name + " 9600 8O2 timeout 250 ifg 20 qorht " QORHT_TEST_VERSION,
        "== attempt 1",
        "-> <ENQ>01<1B><3C>ok",
        "<- <STX>AB<CR>",
        "<- <EOT><ACK><NAK> [time-out +",
        "<- [time-out]",
        "<- <STX>0102<CR>",
        "<- <STX>01",
        "<- 02<CR>",
        "<- xyz",
        "== attempt 2",
        "<- !", // still queued: read by the purge, which counts it with "yz"
        "== purge 3 bytes"};
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    int64_t lastMonotonic = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_GT(lines[i].size(), 25u);
        std::tm parts{};
        ASSERT_NE(strptime(lines[i].c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
        EXPECT_EQ(lines[i][19], '.');
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[i][22])));
        EXPECT_EQ(lines[i].substr(23, 3), "Z +");
        const time_t stamp = timegm(&parts);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        // "+seconds.micros", never going back, then the port.
        const size_t dot = lines[i].find('.', 26);
        ASSERT_NE(dot, std::string::npos);
        const int64_t monotonic = std::stoll(lines[i].substr(26, dot - 26)) * 1000000 +
                                  std::stoll(lines[i].substr(dot + 1, 6));
        EXPECT_GE(monotonic, lastMonotonic);
        lastMonotonic = monotonic;
        const std::string rest = lines[i].substr(dot + 7);
        ASSERT_EQ(rest.compare(0, name.size() + 2, " " + name + " "), 0);
        EXPECT_EQ(rest.substr(name.size() + 2, expected[i].size()), expected[i]);
    }
    // The time-out's own time: the read's time-out after the frame's first
    // byte.
    const std::string &timedOut = lines[4];
    const size_t mark = timedOut.find("[time-out +");
    ASSERT_NE(mark, std::string::npos);
    const double frameAt = std::stod(timedOut.substr(26, timedOut.find(' ', 26) - 26));
    const double timeOutAt = std::stod(timedOut.substr(mark + 11));
    EXPECT_GT(timeOutAt - frameAt, 0.1) << timedOut;
}

// An answer whose bytes came in more than one chunk, closer together than
// two character times (67 ms at 300 baud), is one line, followed in the same
// write by "== last byte" with the arrival of its last chunk; one that came
// in one chunk has no such line.
TEST_F(OpenPortTest, TraceGivesAnAnswerThatCameOverAWhileItsLastByte) {
    std::string path = TemporaryTracePath();
    setenv("QORHT_TRACE", path.c_str(), 1);
    platform::ResetLineTrace();
    platform::TracePortOpening(pty.name().c_str());
    platform::TraceLinkTimes(250, 20);
    platform::ConfigureLine(port, {300, 8, 0, 0});
    ASSERT_TRUE(pty.Write("\x02"
                          "01"));
    EXPECT_EQ(ReadPort(port, 3).size(), 3u);
    ASSERT_TRUE(pty.Write("02\r"));
    EXPECT_EQ(ReadPort(port, 3).size(), 3u);
    ASSERT_TRUE(pty.Write("\x06\r"));
    EXPECT_EQ(ReadPort(port, 2).size(), 2u);
    unsetenv("QORHT_TRACE");
    platform::ResetLineTrace();

    const std::vector<std::string> lines = TraceLines(path);
    const std::string name = pty.name();
    const std::vector<std::string> expected{
        "== open " + name + " 300 8N1 timeout 250 ifg 20 qorht " QORHT_TEST_VERSION,
        "<- <STX>0102<CR>", "== last byte", "<- <ACK><CR>"};
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t marker = lines[i].find(" " + name + " ");
        ASSERT_NE(marker, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(marker + name.size() + 2), expected[i]);
    }
    auto monotonic = [](const std::string &line) { return std::stod(line.substr(26)); };
    const double spread = monotonic(lines[2]) - monotonic(lines[1]);
    EXPECT_GE(spread, 0) << lines[1] << "\n" << lines[2];
    EXPECT_LT(spread, 0.067) << lines[1] << "\n" << lines[2];
    EXPECT_GE(lines[2].substr(0, 24), lines[1].substr(0, 24)); // the UTC stamp too
}

// Bytes that come while the driver pauses (the gap before a frame, the
// pause after a busy answer) are stamped when they arrive, not when the read
// after the pause takes them, and reach the driver all the same.
TEST_F(OpenPortTest, TraceStampsBytesThatComeDuringAPauseWithTheirArrival) {
    std::string path = TemporaryTracePath();
    setenv("QORHT_TRACE", path.c_str(), 1);
    platform::ResetLineTrace();
    platform::TracePortOpening(pty.name().c_str());
    ASSERT_EQ(WritePort(port, "\x05"
                              "01\r"),
              4);
    EXPECT_EQ(pty.Read(4, 2000).size(), 4u);
    const auto start = std::chrono::steady_clock::now();
    std::thread controller([this]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.Write("\x06\r");
    });
    platform::SleepMilliseconds(600);
    controller.join();
    const auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(600));
    EXPECT_EQ(ReadPort(port, 2), "\x06\r");
    unsetenv("QORHT_TRACE");
    platform::ResetLineTrace();

    std::vector<std::string> lines = TraceLines(path);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    auto monotonic = [](const std::string &line) { return std::stod(line.substr(26)); };
    EXPECT_NE(lines[1].find(" <- <ACK><CR>"), std::string::npos) << lines[1];
    // Written 20 ms into the pause of 600 ms: stamped well before its end.
    EXPECT_LT(monotonic(lines[1]) - monotonic(lines[0]), 0.4) << lines[0] << "\n" << lines[1];
}

// A trace file that cannot be opened is said once, at the first port open,
// in the driver's words; without QORHT_TRACE nothing is said.
TEST_F(SerialPortTest, UnopenableTraceFileIsReportedOnceAtTheFirstOpen) {
    struct Case {
        const char *trace; // nullptr: not set
        size_t messages;
    } cases[] = {{"/nonexistent-dir/trace.txt", 1}, {nullptr, 0}};
    for (const Case &c : cases) {
        if (c.trace != nullptr) {
            setenv("QORHT_TRACE", c.trace, 1);
        } else {
            unsetenv("QORHT_TRACE");
        }
        platform::ResetLineTrace();
        ClearLog();
        ASSERT_EQ(ColdStart(context, pty.name(), 25), 0) << LogText();
        ASSERT_EQ(Command(context, QOR_CLOSE_COM), 0);
        ASSERT_EQ(ColdStart(context, pty.name(), 25), 0) << LogText();
        size_t found = 0;
        for (const LogLine &line : Log()) {
            if (line.text.find("line trace") != std::string::npos) {
                EXPECT_EQ(line, (LogLine{32, std::string("QORHT> line trace: cannot open ") +
                                                 (c.trace != nullptr ? c.trace : "")}));
                ++found;
            }
        }
        EXPECT_EQ(found, c.messages) << LogText();
    }
    unsetenv("QORHT_TRACE");
    platform::ResetLineTrace();
}

struct LineCase {
    uint16_t baudRate, dataBits, stopBits, parity;
    speed_t speed;
    bool twoStopBits;
    tcflag_t parityBits; // PARODD and CMSPAR as expected
    bool checking;
};

// What the slave's termios shows after OpenCom. A Linux pty forces CS8 and
// clears PARENB whatever is asked, so character size and the parity enable
// cannot be observed here; the scheme bits and the checking can.
TEST_F(SerialPortTest, LineSettingsAsTheTerminalShowsThem) {
    const LineCase cases[] = {
        {9600, 7, 0, 2, B9600, false, 0, true},
        {19200, 8, 2, 1, B19200, true, PARODD, true},
        {1200, 8, 0, 3, B1200, false, PARODD | CMSPAR, true},
        {2400, 8, 0, 4, B2400, false, CMSPAR, true},
        {4800, 8, 0, 0, B4800, false, 0, false},
        {57600, 8, 0, 0x0100, B57600, false, 0, true},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.baudRate << " baud, parity " << c.parity);
        PortSettings settings{};
        std::snprintf(settings.portName, sizeof settings.portName, "%s", pty.name().c_str());
        settings.baudRate = c.baudRate;
        settings.dataBits = c.dataBits;
        settings.stopBits = c.stopBits;
        settings.parity = c.parity;
        platform::PortHandle port = qor::OpenCom(settings);
        ASSERT_NE(port, 0u);
        termios line{};
        ASSERT_EQ(tcgetattr(Descriptor(port), &line), 0);
        platform::ClosePort(port);

        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(cfgetispeed(&line), c.speed);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(line.c_cflag & (PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ((line.c_iflag & INPCK) != 0, c.checking);
        EXPECT_EQ(line.c_iflag & (PARMRK | IGNPAR | ISTRIP), 0u);
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
        EXPECT_EQ(line.c_oflag & OPOST, 0u);
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(line.c_cflag & (CRTSCTS | CLOCAL | CREAD), CRTSCTS | CLOCAL | CREAD);
        EXPECT_EQ(line.c_cc[VMIN], 1);
        EXPECT_EQ(line.c_cc[VTIME], 0);
    }
}

// Values that have no termios form are refused by the device, which keeps
// what it had, as a Win32 port does with a DCB it rejects.
TEST_F(SerialPortTest, SettingsWithoutATermiosFormLeaveTheLineAsItWas) {
    PortSettings settings{{}, 9600, 8, 2, 1};
    std::snprintf(settings.portName, sizeof settings.portName, "%s", pty.name().c_str());
    platform::PortHandle port = qor::OpenCom(settings);
    ASSERT_NE(port, 0u);
    // 14400 baud, one and a half stop bits, parity scheme 7.
    platform::ConfigureLine(port, platform::LineSettings{14400, 8, 1, 7});
    termios line{};
    ASSERT_EQ(tcgetattr(Descriptor(port), &line), 0);
    platform::ClosePort(port);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
    EXPECT_NE(line.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(line.c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD));
    EXPECT_NE(line.c_iflag & INPCK, 0u); // the whole value is nonzero
}

} // namespace

// The engine sends its NAK and purges right after, before the next attempt:
// what was written must still reach the far end, while stale input is gone.
TEST_F(OpenPortTest, PurgeDiscardsInputButNotWhatWasWritten) {
    ASSERT_TRUE(pty.Write("stale"));
    ASSERT_EQ(pty.Read(0, 0), "");
    const char nak[] = "\x15"
                       "0FF\r";
    ASSERT_EQ(platform::WritePort(port, nak, 5), 5);
    // The stale bytes reach the port's input queue before the purge.
    pollfd input{static_cast<int>(port), POLLIN, 0};
    ASSERT_EQ(poll(&input, 1, 1000), 1);
    platform::Purge(port);
    EXPECT_EQ(pty.Read(5, 1000), std::string(nak, 5));
    platform::SetTimeouts(port, 50);
    EXPECT_EQ(ReadPort(port, 5), "");
}

// A host whose last act is a NAK closes the port right after it: the NAK
// must still reach the far end. On a pseudo-terminal, a flush of the output
// at the close reaches into the far end's input and discards what the far
// end has not taken in yet; a far end that has not read for a while (its
// input full) shows it every time.
TEST_F(OpenPortTest, CloseKeepsWhatWasWrittenBeforeIt) {
    const std::string backlog(8192, 'x'); // more than the far end takes unread
    const std::string nak = "\x15"
                            "0FF\r";
    ASSERT_EQ(WritePort(port, backlog), static_cast<int32_t>(backlog.size()));
    ASSERT_EQ(WritePort(port, nak), static_cast<int32_t>(nak.size()));
    ASSERT_EQ(Command(context, QOR_CLOSE_COM), 0) << LogText();
    const std::string got = pty.Read(backlog.size() + nak.size(), 5000);
    EXPECT_EQ(got.size(), backlog.size() + nak.size());
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), nak.size())), nak);
}
