// htsim steered while it runs, through the real process: the control
// socket and its client, values that move by themselves, the counters, and
// the checks made before it serves anything.
#include "tests/integration/sim_process.h"
#include "tests/support/frame_text.h"
#include "tests/support/host_line.h"
#include "tests/tools/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDeadline(10000);

using testing_support::MillisecondsLeft;

std::string Hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// A host telegram to a station part ("0102", or "050103" with office 05).
std::string Telegram(const std::string &station, const std::string &body) {
    return testing_support::Frame("0" + station + "0000" + body);
}

// The controller's response: response code, command and data after "000".
std::string Response(const std::string &station, const std::string &rest) {
    return testing_support::Frame("0" + station + "000" + rest);
}

// The host's end of htsim's pseudo-terminal, raw, with the transactions
// these tests make.
class HostLine : public testing_support::HostLine {
public:
    using testing_support::HostLine::HostLine;
    std::string Frame(milliseconds within = kDeadline) {
        return testing_support::HostLine::Frame(within);
    }
    // Telegram, ACK, ENQ and the answer; the answer, or "" on any other turn.
    std::string Transaction(const std::string &station, const std::string &office,
                            const std::string &body) {
        if (!Send(Telegram(station, body)) || Frame() != "\x06" + office + "\r") {
            return "";
        }
        if (!Send("\x05"
                  "0" +
                  office + "1\r")) {
            return "";
        }
        return Frame();
    }
    // The words of a read of station 01:02 without occupation.
    std::string ReadWords(const std::string &address, unsigned count) {
        const std::string answer = Transaction("0102", "", "A00A00" + address + Hex2(count));
        // STX "0" "0102" "000" code(2) "A0" data checksum CR
        if (answer.size() != 16 + 4 * count || answer.substr(9, 4) != "00A0") {
            return "";
        }
        return answer.substr(13, 4 * count);
    }
};

class HtsimControl : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return dir_.Path() + "/" + name; }
    // htsim ctl with the socket of this test.
    tool_tests::ProcessResult Ctl(const std::vector<std::string> &command) {
        std::vector<std::string> argv{HTSIM_PATH, "ctl", socket_};
        argv.insert(argv.end(), command.begin(), command.end());
        return tool_tests::RunProcess(argv, "", static_cast<int>(kDeadline.count()));
    }
    // The text of an ok answer ("" after a failure, which is reported).
    std::string Ask(const std::vector<std::string> &command) {
        const tool_tests::ProcessResult result = Ctl(command);
        EXPECT_EQ(result.exitCode, 0) << command[0] << ": " << result.err;
        return result.out.empty() ? "" : result.out.substr(0, result.out.size() - 1);
    }
    bool Start(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--control", socket_});
        return sim_.Start(arguments, errors_);
    }
    // Asks until `done` holds for the answer, within the deadline.
    bool AskUntil(const std::vector<std::string> &command,
                  const std::function<bool(const std::string &)> &done, std::string &last) {
        const auto deadline = Clock::now() + kDeadline;
        for (int round = 0; round < 1000 && Clock::now() < deadline; ++round) {
            last = Ask(command);
            if (done(last)) {
                return true;
            }
            // Between questions the simulator runs on; a short pause keeps
            // this loop from taking the machine's only free core.
            poll(nullptr, 0, 5);
        }
        return false;
    }

    tool_tests::TempDir dir_;
    std::string socket_ = Path("htsim.sock");
    std::string errors_ = Path("stderr.txt");
    SimProcess sim_;
};

// Reads NAME=VALUE out of a stats line; -1 when the field is missing.
long long Field(const std::string &stats, const std::string &name) {
    std::istringstream in(stats);
    std::string field;
    while (in >> field) {
        if (field.rfind(name + "=", 0) == 0) {
            return std::stoll(field.substr(name.size() + 1));
        }
    }
    return -1;
}

TEST_F(HtsimControl, ValuesSetByCommandAreWhatTheHostReadsAndTheOtherWay) {
    ASSERT_TRUE(Start({"--station", "01:02", "--station", "01:03:05"}));
    HostLine host(sim_.SlavePath());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(Ask({"set", "WR0010", "1234", "beef"}), "");
    EXPECT_EQ(host.ReadWords("0010", 2), "1234BEEF");
    // A write over the line to the station behind office 05.
    EXPECT_EQ(host.Transaction("050103", "05", "A20B000020020000ABCD"), Response("050103", "00A2"));
    EXPECT_EQ(Ask({"get", "01:03:05/WL0020", "3"}), "0000 ABCD 0000");
    EXPECT_EQ(Ask({"get", "WL0021"}), "0000"); // the other station's memory
    EXPECT_EQ(Ask({"get", "01:03:05/BL00210", "4"}), "1 0 1 1");
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

TEST_F(HtsimControl, FaultsPerStationAndEveryCounterAsTheHostSawIt) {
    ASSERT_TRUE(Start({"--station", "01:02", "--station", "01:03:05"}));
    HostLine host(sim_.SlavePath());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(Ask({"fault", "01:03:05", "nak", "1"}), "");
    // Only the station named refuses; the other one answers as before.
    ASSERT_TRUE(host.Send(Telegram("050103", "1701")));
    const std::string refused = host.Frame();
    ASSERT_EQ(refused.size(), 6u) << refused; // NAK, office, code, CR
    EXPECT_EQ(refused.substr(0, 3), "\x15"
                                    "05");
    EXPECT_EQ(host.Transaction("0102", "", "1701"), Response("0102", "0017"));
    EXPECT_EQ(Ask({"fault", "01:03:05", "nak", "0"}), "");
    EXPECT_EQ(host.Transaction("050103", "05", "1701"), Response("050103", "0017"));

    // A driver that drifts to lower case gets NAK 06, as does its header.
    ASSERT_TRUE(host.Send(Telegram("0102", "a00A00001001")));
    EXPECT_EQ(host.Frame(), "\x15"
                            "06\r");
    ASSERT_TRUE(host.Send(Telegram("050103", "a00a00001001")));
    EXPECT_EQ(host.Frame(), "\x15"
                            "0506\r");
    ASSERT_TRUE(host.Send(Telegram("0102", "1701").substr(0, 14) + "00\r"));
    EXPECT_EQ(host.Frame(), "\x15"
                            "02\r");

    const std::string stats = Ask({"stats"});
    // Six telegrams and two polls, each answered once.
    EXPECT_EQ(Field(stats, "received"), 8) << stats;
    EXPECT_EQ(Field(stats, "served"), 8) << stats;
    EXPECT_EQ(Field(stats, "refused"), 3) << stats;
    EXPECT_EQ(Field(stats, "refused.ascii"), 2) << stats;
    EXPECT_EQ(Field(stats, "refused.checksum"), 1) << stats;
    EXPECT_EQ(Field(stats, "faults.nak"), 1) << stats;
    EXPECT_EQ(Field(stats, "01:03:05.nak"), 1) << stats;
    EXPECT_EQ(Field(stats, "01:02"), 0) << stats;

    // The same counters on standard error at exit.
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
    const std::string log = ReadFile(errors_);
    const size_t at = log.rfind("htsim: received=");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string last = log.substr(at + 7, log.find('\n', at) - at - 7);
    EXPECT_EQ(last, stats);
}

TEST_F(HtsimControl, SaveWritesTheImageWhileServing) {
    const std::string image = Path("plc.img");
    std::filesystem::create_directories(Path("saved"));
    ASSERT_TRUE(Start({"--station", "01:02", "--image", image, "--save-dir", Path("saved")}));
    EXPECT_EQ(Ask({"set", "TC0064", "0100"}), "");
    EXPECT_EQ(Ask({"save"}), image);
    const std::string expected = "# htsim memory image: area, hex address, hex value\n"
                                 "station 01:02\nTC 0064 0100\n";
    EXPECT_EQ(ReadFile(image), expected);
    EXPECT_EQ(Ask({"save", "copy.img"}), Path("saved/copy.img"));
    EXPECT_EQ(ReadFile(Path("saved/copy.img")), expected);
    // A name only: no path leads out of the directory.
    const tool_tests::ProcessResult refused = Ctl({"save", "../plc.img"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("htsim ctl: bad name '../plc.img' (a plain file name without /"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

TEST_F(HtsimControl, ClientSaysWhatWentWrong) {
    struct Case {
        std::vector<std::string> command;
        int exitCode;
        const char *message;
    };
    // Without a simulator first: nothing to connect to.
    tool_tests::ProcessResult alone = Ctl({"stats"});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_EQ(alone.err,
              "htsim ctl: cannot connect to " + socket_ + ": No such file or directory\n");
    ASSERT_TRUE(Start({"--station", "01:02"}));
    const Case cases[] = {
        {{"peek", "WR0010"}, 1, "htsim ctl: unknown command 'peek'"},
        {{"get", "WR0010", "0"}, 1, "htsim ctl: bad count '0'"},
        {{"get", "01:09/WR0010"}, 1, "htsim ctl: no station 01:09"},
        {{"stop", "WR0010"}, 1, "htsim ctl: the gate does not move"},
        {{}, 2, "usage: htsim ctl PATH COMMAND..."},
    };
    for (const Case &c : cases) {
        const tool_tests::ProcessResult result = Ctl(c.command);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(Ask({"help"}).rfind("commands: get GATE [COUNT]", 0), 0u);
}

// A script starts htsim in the background and asks it at once: the client
// waits for the socket to appear instead of failing before it is there.
TEST_F(HtsimControl, ClientWaitsForASimulatorStartedJustNow) {
    child_process::Child client;
    child_process::Spawn spawn;
    spawn.out = child_process::Stream::Pipe;
    std::string error;
    ASSERT_TRUE(client.Start({HTSIM_PATH, "ctl", socket_, "port"}, spawn, error)) << error;
    ASSERT_TRUE(Start({"--station", "01:02"}));
    std::string line;
    ASSERT_EQ(client.ReadLine(Clock::now() + kDeadline, line),
              child_process::Child::LineResult::Line);
    EXPECT_EQ(line, sim_.SlavePath());
    int status = -1;
    ASSERT_TRUE(client.Wait(Clock::now() + kDeadline, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Ask({"get", "LR0010"}), "00000000");
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// Several commands on one connection, cut anywhere, are answered one line
// each and in order; a client that goes away does not disturb the next.
TEST_F(HtsimControl, OneConnectionManyCommandsInPieces) {
    ASSERT_TRUE(Start({"--station", "01:02"}));
    const int fd = testing_support::ConnectUnix(socket_);
    ASSERT_GE(fd, 0);
    for (const char *piece : {"set WR0001 7", "\nget WR0001\r\nge", "t WR0000 2\nbogus\n\n"}) {
        ASSERT_EQ(send(fd, piece, std::strlen(piece), MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(piece)));
        poll(nullptr, 0, 20); // lets each piece arrive on its own
    }
    const std::string expected = "ok\nok 0007\nok 0000 0007\nerror: unknown command 'bogus'";
    const auto deadline = Clock::now() + kDeadline;
    std::string answers;
    while (answers.size() < expected.size() + 40 && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answers.append(buffer, static_cast<size_t>(n));
        if (std::count(answers.begin(), answers.end(), '\n') == 5) {
            break;
        }
    }
    EXPECT_EQ(answers.substr(0, expected.size()), expected);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 5) << answers;
    close(fd);
    EXPECT_EQ(Ask({"get", "WR0001"}), "0007");
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// The host sees the ramp: every read of the word over the line gives a
// larger value than the one before, without anyone typing.
TEST_F(HtsimControl, RampFromTheCommandLineAdvancesAsTheHostReadsIt) {
    ASSERT_TRUE(Start({"--station", "01:02", "--ramp", "WR0010:3:10"}));
    HostLine host(sim_.SlavePath());
    ASSERT_TRUE(host.ok());
    std::vector<unsigned> seen;
    const auto deadline = Clock::now() + kDeadline;
    while (seen.size() < 4 && Clock::now() < deadline) {
        const std::string word = host.ReadWords("0010", 1);
        ASSERT_EQ(word.size(), 4u);
        const unsigned value = static_cast<unsigned>(std::stoul(word, nullptr, 16));
        ASSERT_EQ(value % 3, 0u) << value; // whole steps only
        if (seen.empty() || value != seen.back()) {
            if (!seen.empty()) {
                EXPECT_GT(value, seen.back());
            }
            seen.push_back(value);
        }
    }
    EXPECT_EQ(seen.size(), 4u) << "the ramp did not move";
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// Values move on their own timer, not only when someone talks to the
// simulator: with nobody on the line or the socket, the trace shows the
// changes one after the other. Reading the trace file wakes nothing.
TEST_F(HtsimControl, ValuesMoveWhileNobodyTalks) {
    ASSERT_TRUE(Start({"--station", "01:02", "--station", "01:03:05", "--trace", "--ramp",
                       "01:03:05/WX0007:-2:10", "--toggle", "BM0001F:10"}));
    const std::vector<std::string> expected = {
        "moved 01:03:05/WX0007 to FFFE", "moved 01:02/BM0001F to 1",
        "moved 01:03:05/WX0007 to FFFC", "moved 01:02/BM0001F to 0",
        "moved 01:03:05/WX0007 to FFFA", "moved 01:02/BM0001F to 1"};
    // Each gate's changes in their order: every one builds on the one before.
    auto seenAll = [&expected](const std::string &log) {
        size_t ramp = 0, toggle = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            size_t &from = i % 2 == 0 ? ramp : toggle;
            from = log.find(expected[i], from);
            if (from == std::string::npos) {
                return false;
            }
            ++from;
        }
        return true;
    };
    const auto deadline = Clock::now() + kDeadline;
    std::string log;
    for (int round = 0; round < 2000 && Clock::now() < deadline && !seenAll(log); ++round) {
        poll(nullptr, 0, 5);
        log = ReadFile(errors_);
    }
    EXPECT_TRUE(seenAll(log)) << log;
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

TEST_F(HtsimControl, ToggleAndRampByCommandMoveAndStop) {
    ASSERT_TRUE(Start({"--station", "01:02", "--station", "01:03:05"}));
    EXPECT_EQ(Ask({"toggle", "01:03:05/BR00010", "15"}), "");
    bool sawZero = false, sawOne = false;
    std::string last;
    EXPECT_TRUE(AskUntil(
        {"get", "01:03:05/BR00010"},
        [&](const std::string &bit) {
            sawZero = sawZero || bit == "0";
            sawOne = sawOne || bit == "1";
            return sawZero && sawOne;
        },
        last))
        << last;
    EXPECT_EQ(Ask({"set", "WM0100", "0002"}), "");
    EXPECT_EQ(Ask({"ramp", "WM0100", "-1", "10"}), "");
    // Down through zero: the word wraps at 16 bits.
    EXPECT_TRUE(AskUntil(
        {"get", "WM0100"}, [](const std::string &word) { return word >= "F000"; }, last))
        << last;
    EXPECT_EQ(Ask({"stop", "WM0100"}), "");
    EXPECT_EQ(Ask({"stop", "01:03:05/BR00010"}), "");
    EXPECT_EQ(Ctl({"stop", "WM0100"}).exitCode, 1); // no longer moving
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// A value that changes every millisecond does not hurry a paced answer:
// at 1200 baud the telegram and the ACK still take their line time, and
// the answer arrives whole.
TEST_F(HtsimControl, MovingValuesKeepThePacingOfTheLine) {
    ASSERT_TRUE(Start({"--station", "01:02", "--baud", "1200", "--ramp", "WR0010:1:1"}));
    HostLine host(sim_.SlavePath());
    ASSERT_TRUE(host.ok());
    const auto start = Clock::now();
    ASSERT_TRUE(host.Send(Telegram("0102", "A00A00001001")));
    EXPECT_EQ(host.Frame(), "\x06\r");
    EXPECT_GE(Clock::now() - start, milliseconds(158));
    ASSERT_TRUE(host.Send("\x05"
                          "01\r"));
    const std::string answer = host.Frame();
    ASSERT_EQ(answer.size(), 20u) << answer;
    unsigned sum = 0;
    for (char c : answer.substr(1, 16)) {
        sum += static_cast<unsigned char>(c);
    }
    EXPECT_EQ(answer.substr(17, 2), Hex2(sum));
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// Whatever would fail later fails before the port is served: the exit
// status and the one line that says why.
TEST_F(HtsimControl, RefusedAtStartWithTheReason) {
    std::filesystem::create_directories(Path("dir.img"));
    dir_.Write("regular", "");
    // A live simulator holds a socket that a second one must not take over.
    ASSERT_TRUE(Start({"--station", "01:02"}));
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--image", "/nonexistent/dir/x.img"},
         1,
         "htsim: cannot write the image /nonexistent/dir/x.img: cannot create a file in "
         "/nonexistent/dir: No such file or directory\n"},
        {{"--image", Path("dir.img")},
         1,
         "htsim: cannot write the image " + Path("dir.img") +
             ": it is a directory; give a regular file or the name of a new one\n"},
        {{"--station", "01:02"}, 2, "htsim: station 01:02 given twice (see htsim --help)\n"},
        {{"--control", Path("regular")},
         1,
         "htsim: control socket " + Path("regular") + ": a file of another kind is in the way\n"},
        {{"--control", socket_},
         1,
         "htsim: control socket " + socket_ + " is in use by another process\n"},
        {{"--sead", "3"},
         2,
         "htsim: unknown option '--sead' (did you mean --seed?) (see htsim --help)\n"},
        {{"--ramp", "WR0010:1"},
         2,
         "htsim: option --ramp: bad ramp 'WR0010:1' (expected GATE:STEP:MS, e.g. WR0010:5:100) "
         "(see htsim --help)\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments{"--station", "01:02"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::string err = Path("refused.txt");
        SimProcess refused;
        ASSERT_TRUE(refused.Start(arguments, err, false));
        const int status = refused.Wait(kDeadline);
        ASSERT_TRUE(WIFEXITED(status)) << c.message;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.message;
        EXPECT_EQ(ReadFile(err), c.message);
    }
    // Nothing was left behind by the checks, and the first one still serves.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/dir/x.img.tmp"));
    EXPECT_TRUE(std::filesystem::is_regular_file(Path("regular")));
    EXPECT_EQ(Ask({"get", "WR0000"}), "0000");
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_)); // removed at exit
}

TEST_F(HtsimControl, ASocketLeftBehindIsTakenOver) {
    const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stale, 0);
    const sockaddr_un address = testing_support::UnixAddress(socket_);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(stale); // the file stays, nobody listens
    ASSERT_TRUE(Start({"--station", "01:02", "--image", Path("plc.img")}));
    EXPECT_EQ(Ask({"set", "WR0000", "0001"}), "");
    EXPECT_FALSE(std::filesystem::exists(Path("plc.img.tmp")));
    EXPECT_EQ(sim_.Stop(SIGTERM), 0);
}

// At a terminal the same commands are typed on standard input and
// answered on standard output, after the line with the port.
TEST_F(HtsimControl, CommandsTypedAtATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The terminal is the controlling one of a session of its own, with
        // htsim as its foreground job, as in a shell.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        execl(HTSIM_PATH, HTSIM_PATH, "--station", "01:02", "--stdin-eof-exits",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(slave);
    close(output[1]);
    // Typed lines; the terminal's own echo is left on the master's side.
    const std::string typed = "set WR0010 002a\nget WR0010\nfault drop 2\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const std::string expected = "ok\nok 002A\nerror: bad probability '2' (expected 0 to 1)\n";
    std::string out;
    const auto deadline = Clock::now() + kDeadline;
    while (std::count(out.begin(), out.end(), '\n') < 4 && Clock::now() < deadline) {
        pollfd entry{output[0], POLLIN, 0};
        if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 9), "/dev/pts/");
    EXPECT_EQ(out.substr(out.find('\n') + 1), expected);
    // End of input at the terminal (Ctrl-D) ends it, as --stdin-eof-exits says.
    ASSERT_EQ(write(master, "\x04", 1), 1);
    int status = -1;
    for (int round = 0; round < 2000; ++round) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        status = -1;
        poll(nullptr, 0, 5);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "htsim did not end at the end of input";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(master);
    close(output[0]);
}

// Started with & from a shell, htsim leaves the terminal to the shell: a
// line typed there is not taken (reading it would stop the whole
// simulator), and the control socket goes on answering.
TEST_F(HtsimControl, ABackgroundJobLeavesTheTerminalAlone) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t session = fork();
    if (session == 0) {
        // The shell: a session whose foreground job it is itself.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0); // a job of its own, not the foreground one
            dup2(slave, STDIN_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            execl(HTSIM_PATH, HTSIM_PATH, "--station", "01:02", "--control", socket_.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        (void)!write(report[1], &job, sizeof job);
        int status = 0;
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    ASSERT_GT(session, 0);
    close(slave);
    close(report[1]);
    pid_t job = -1;
    pollfd entry{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, static_cast<int>(kDeadline.count())), 1);
    ASSERT_EQ(read(report[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    close(report[0]);
    // Bounded wait for the socket, then a line at the terminal.
    std::string last;
    const auto deadline = Clock::now() + kDeadline;
    while (!std::filesystem::exists(socket_) && Clock::now() < deadline) {
        poll(nullptr, 0, 5);
    }
    const std::string typed = "set WR0010 0001\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(Ask({"get", "WR0010"}), "0000");
    EXPECT_EQ(Ask({"set", "WR0010", "0002"}), "");
    EXPECT_EQ(Ask({"get", "WR0010"}), "0002");
    kill(job, SIGTERM);
    int status = -1;
    for (int round = 0; round < 2000; ++round) {
        if (waitpid(session, &status, WNOHANG) == session) {
            break;
        }
        status = -1;
        poll(nullptr, 0, 5);
    }
    if (status == -1) {
        kill(job, SIGKILL);
        waitpid(session, &status, 0);
        ADD_FAILURE() << "htsim did not end on SIGTERM";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(master);
}

} // namespace
} // namespace integration
