// Commissioning with htpoll against htsim: what a user types and what the
// tools answer, as a table of command lines with the lines they must print and
// their exit status; then the sessions that need a hand on the line while
// htpoll runs (Ctrl-C, a device that goes away and comes back) and the
// decoder, whose lines must match the frames the simulator saw.
#include "child_process.h"
#include "process.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using tool_tests::Lines;
using tool_tests::ProcessResult;
using tool_tests::RunProcess;
using tool_tests::TempDir;

namespace {

using child_process::Clock;

const char kIntFile[] = "A : 01 02\n"
                        "B : 01 03 05\n"
                        "C : 02 09\n"; // no controller answers for C

// `pattern` matches all of `text`; '*' stands for any run of characters.
bool Matches(const std::string &pattern, const std::string &text) {
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every expected pattern matches a line, in this order (other lines may lie
// between); the first that does not is returned, "" when all do.
std::string MissingInOrder(const std::vector<std::string> &patterns,
                           const std::vector<std::string> &lines) {
    size_t next = 0;
    for (const std::string &pattern : patterns) {
        while (next < lines.size() && !Matches(pattern, lines[next])) {
            ++next;
        }
        if (next == lines.size()) {
            return pattern;
        }
        ++next;
    }
    return "";
}

// htsim on a pseudo-terminal, its --trace log in a file.
class Simulator {
public:
    bool Start(const std::vector<std::string> &extra, const std::string &logFile) {
        std::vector<std::string> argv{HTSIM_PATH, "--station",         "01:02",  "--station",
                                      "01:03:05", "--stdin-eof-exits", "--trace"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_process::Spawn spawn;
        spawn.in = child_process::Stream::Pipe;
        spawn.out = child_process::Stream::Pipe;
        spawn.err = child_process::Stream::File;
        spawn.errFile = logFile;
        std::string error;
        return child_.Start(argv, spawn, error) &&
               child_.ReadLine(Clock::now() + std::chrono::seconds(10), path_) ==
                   child_process::Child::LineResult::Line &&
               path_.rfind("/dev/pts/", 0) == 0;
    }
    // Ends it and reports whether it exited by itself with status 0.
    bool Stop() {
        child_.CloseInput();
        int status = 0;
        return child_.Stop(SIGTERM, std::chrono::seconds(5), status) && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
    const std::string &Path() const { return path_; }

private:
    child_process::Child child_;
    std::string path_;
};

struct CliCase {
    const char *what;
    std::vector<std::string> simulator; // htsim's fault options
    bool holdPort;                      // another program holds the port
    std::vector<std::string> args;      // {PORT}: the simulator's device
    int exitCode;
    std::vector<std::string> out; // patterns of standard output lines, in order
    std::vector<std::string> err; // patterns of standard error lines, in order
    bool wholeOut;                // standard output is exactly `out`
};

// In order, against one simulator whose memory carries over from case to
// case: a write refused by one case is proven absent by the next.
const CliCase kCliCases[] = {
    {"a typo refuses the write",
     {},
     false,
     {"-p", "{PORT}", "AWR0001G", "0x4242"},
     2,
     {},
     {"htpoll: gate 'AWR0001G': the driver ignores 'G' and uses AWR00001 (station A, WR word "
      "0x00001); not written (give --force to write it anyway)"},
     true},
    {"nothing was written",
     {},
     false,
     {"-p", "{PORT}", "AWR00001"},
     0,
     {"AWR00001            0  0x0000"},
     {},
     true},
    {"a typo warns on a read",
     {},
     false,
     {"-p", "{PORT}", "AWR0001G"},
     0,
     {"AWR00001            0  0x0000"},
     {"htpoll: warning: gate 'AWR0001G': the driver ignores 'G' and uses AWR00001 (station A, "
      "WR word 0x00001)"},
     true},
    {"--force writes where the driver reads",
     {},
     false,
     {"-p", "{PORT}", "--force", "AWR0001G", "0x4242"},
     0,
     {"AWR00001        16962  0x4242      written"},
     {"htpoll: warning: gate 'AWR0001G'*"},
     true},
    {"a prefixed address is shown as parsed",
     {},
     false,
     {"-p", "{PORT}", "AWR0X001"},
     0,
     {"AWR00001        16962  0x4242"},
     {"htpoll: gate 'AWR0X001' is AWR00001: station A, WR word 0x00001"},
     true},
    {"a blank in the address is shown as parsed",
     {},
     false,
     {"-p", "{PORT}", "AWR 0001"},
     0,
     {"AWR00001        16962  0x4242"},
     {"htpoll: gate 'AWR 0001' is AWR00001: station A, WR word 0x00001"},
     true},
    {"negative words stay negative with --signed",
     {},
     false,
     {"-p", "{PORT}", "--signed", "AWR00003", "-5"},
     0,
     {"AWR00003           -5  0xFFFB      written"},
     {},
     true},
    {"several gates per poll, --signed: one block read a poll",
     {},
     false,
     {"-p", "{PORT}", "-n", "2", "-r", "0", "--signed", "AWR00001", "AWR00003"},
     0,
     {"-- poll 1 at *", "AWR00001        16962  0x4242", "AWR00003           -5  0xFFFB",
      "-- poll 2 at *", "AWR00001        16962  0x4242", "AWR00003           -5  0xFFFB"},
     {"htpoll: 2 transactions, 0 failed, mean * ms, worst * ms",
      "htpoll: 2 succeeded; failures by kind: none; attempts beyond the first: 0; time min * ms, "
      "median * ms, 95th percentile * ms, max * ms"},
     true},
    {"several gates per poll, --no-plan: one read a gate",
     {},
     false,
     {"-p", "{PORT}", "-n", "2", "-r", "0", "--signed", "--no-plan", "AWR00001", "AWR00003"},
     0,
     {"-- poll 1 at *", "AWR00001        16962  0x4242", "AWR00003           -5  0xFFFB",
      "-- poll 2 at *", "AWR00001        16962  0x4242", "AWR00003           -5  0xFFFB"},
     {"htpoll: 4 transactions, 0 failed, mean * ms, worst * ms",
      "htpoll: 4 succeeded; failures by kind: none; attempts beyond the first: 0; time min * ms, "
      "median * ms, 95th percentile * ms, max * ms"},
     true},
    {"a silent station",
     {},
     false,
     {"-p", "{PORT}", "-t", "20", "CWR00010"},
     1,
     {},
     {"htpoll: SingleRead of CWR00010 returned 2; driver: QORHT> Single Read() , ret val is 2",
      "htpoll: CWR00010: occupying station C failed (forced release): no answer from station C "
      "(loop 02, unit 09): "
      "12 attempts, each waiting 20 ms for a reply"},
     true},
    // The silent station is left out of the second poll: it is probed
    // again only when its back-off ends.
    {"statistics over a polling list",
     {},
     false,
     {"-p", "{PORT}", "-n", "2", "-r", "0", "-t", "20", "AWR00001", "CWR00001"},
     1,
     {"-- poll 1 at *", "AWR00001        16962  0x4242",
      "CWR00001   failed: occupying station C failed (forced release): no answer from station C "
      "(loop 02, unit 09): "
      "12 attempts, each waiting 20 ms for a reply",
      "-- poll 2 at *", "AWR00001        16962  0x4242"},
     {"htpoll: station C is silent: its gates wait for the next probe in 2.0 s",
      "htpoll: 3 transactions, 1 failed, mean * ms, worst * ms",
      "htpoll: 2 succeeded; failures by kind: no answer 1; attempts beyond the first: 11; time "
      "min * ms, median * ms, 95th percentile * ms, max * ms"},
     true},
    {"CSV carries the time and the failure",
     {},
     false,
     {"-p", "{PORT}", "--format", "csv", "-t", "20", "AWR00001", "CWR00001", "-n", "1"},
     1,
     {"time,poll,op,gate,value,hex,result,ms,failure", "*Z,1,read,AWR00001,16962,0x4242,0,*.*,",
      // The failure text holds a comma, so it is quoted.
      "*Z,1,read,CWR00001,,,2,*.*,\"occupying station C failed (forced release): no answer from "
      "station C (loop 02, unit 09): 12 attempts, each waiting 20 ms for a reply\""},
     {},
     true},
    {"JSON carries the failure and its kind",
     {},
     false,
     {"-p", "{PORT}", "--format", "json", "-t", "20", "CWR00001"},
     1,
     {"{\"time\":\"*Z\",\"poll\":1,\"op\":\"read\",\"gate\":\"CWR00001\",\"result\":2,\"ms\":*,"
      "\"values\":[],\"failure\":\"occupying station C failed (forced release): no answer from "
      "station C (loop 02, unit 09): 12 attempts, each waiting 20 ms for a reply\",\"kind\":\"no "
      "answer\"}",
      "{\"summary\":{\"transactions\":1,\"failures\":1,*,\"successes\":0,\"failures_by_kind\":{"
      "\"no answer\":1},\"attempts_beyond_first\":11,*}}"},
     {},
     true},
    {"a missing port says why",
     {},
     false,
     {"-p", "/dev/ttyQQ9", "AWR00001"},
     1,
     {},
     {"htpoll: ColdStart returned 1: port 'ttyQQ9' could not be opened: No such file or "
      "directory; driver: QORHT> ColdStart() unable to open ttyQQ9 port"},
     true},
    {"a port held by another program says so",
     {},
     true,
     {"-p", "{PORT}", "AWR00001"},
     1,
     {},
     {"htpoll: ColdStart returned 1: port '{NAME}' could not be opened: held by another program "
      "(*); driver: QORHT> ColdStart() unable to open {NAME} port"},
     true},
    {"a device that is no serial port says so",
     {},
     false,
     {"-p", "/dev/null", "-t", "20", "AWR00001"},
     1,
     {},
     {"htpoll: ColdStart returned 1: port 'null' could not be opened: not a serial port: "
      "Inappropriate ioctl for device; driver: QORHT> ColdStart() unable to open null port"},
     true},
    {"a NAK names its code",
     {"--nak", "1"},
     false,
     {"-p", "{PORT}", "-t", "20", "AWR00001"},
     1,
     {},
     {"htpoll: AWR00001: occupying station A failed (forced release): station A refused the "
      "request with NAK 0* (*), 12 attempts*"},
     true},
};

TEST(HtpollCommissioning, CommandLinesPrintWhatHappened) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    dir.Write("QORHT.INT", kIntFile);
    std::unique_ptr<Simulator> simulator;
    std::vector<std::string> running;
    for (const CliCase &c : kCliCases) {
        SCOPED_TRACE(c.what);
        if (!simulator || running != c.simulator) {
            if (simulator) {
                EXPECT_TRUE(simulator->Stop());
            }
            simulator = std::make_unique<Simulator>();
            ASSERT_TRUE(simulator->Start(c.simulator, dir.Path() + "/htsim.log"));
            running = c.simulator;
        }
        const std::string name = simulator->Path().substr(5);
        int held = -1;
        if (c.holdPort) {
            held = open(simulator->Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        std::vector<std::string> argv{HTPOLL_PATH};
        for (const std::string &arg : c.args) {
            argv.push_back(Replace(arg, "{PORT}", simulator->Path()));
        }
        ProcessResult result = RunProcess(argv, dir.Path(), 60000);
        if (held >= 0) {
            close(held);
        }
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        std::vector<std::string> out = Lines(result.out);
        std::vector<std::string> err = Lines(result.err);
        if (c.wholeOut) {
            EXPECT_EQ(out.size(), c.out.size()) << result.out;
        }
        EXPECT_EQ(MissingInOrder(c.out, out), "") << result.out;
        std::vector<std::string> errPatterns;
        for (const std::string &pattern : c.err) {
            errPatterns.push_back(Replace(pattern, "{NAME}", name));
        }
        EXPECT_EQ(MissingInOrder(errPatterns, err), "") << result.err;
    }
    EXPECT_TRUE(simulator->Stop());
}

// htpoll as a child whose standard output and error arrive on one pipe, read
// a line at a time.
class LiveHtpoll {
public:
    bool Start(const std::vector<std::string> &args, const std::string &cwd) {
        std::vector<std::string> argv{HTPOLL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        child_process::Spawn spawn;
        spawn.in = child_process::Stream::Null;
        spawn.out = child_process::Stream::Pipe;
        spawn.err = child_process::Stream::Output;
        spawn.cwd = cwd;
        std::string error;
        return child_.Start(argv, spawn, error);
    }
    // Reads lines until one matches `pattern`; false at the deadline or the
    // end of the output. Every line read is kept.
    bool WaitFor(const std::string &pattern, std::chrono::seconds within) {
        auto deadline = Clock::now() + within;
        std::string line;
        while (child_.ReadLine(deadline, line) == child_process::Child::LineResult::Line) {
            seen_.push_back(line);
            if (Matches(pattern, line)) {
                return true;
            }
        }
        return false;
    }
    size_t Count(const std::string &pattern) const {
        size_t count = 0;
        for (const std::string &line : seen_) {
            count += Matches(pattern, line) ? 1 : 0;
        }
        return count;
    }
    void Signal(int signal) { child_.Signal(signal); }
    // The wait status, or -1 when it did not end within `within`.
    int Wait(std::chrono::milliseconds within) {
        int status = 0;
        return child_.Wait(Clock::now() + within, status) ? status : -1;
    }
    std::string Seen() const {
        std::string text;
        for (const std::string &line : seen_) {
            text += line + "\n";
        }
        return text;
    }

private:
    child_process::Child child_;
    std::vector<std::string> seen_;
};

// Ctrl-C ends a one-shot command at once, and a polling loop at the second;
// the port is free for the next program right after.
TEST(HtpollCommissioning, CtrlCEndsAtOnce) {
    TempDir dir;
    dir.Write("QORHT.INT", kIntFile);
    Simulator simulator;
    ASSERT_TRUE(simulator.Start({}, dir.Path() + "/htsim.log"));
    struct Case {
        const char *what;
        std::vector<std::string> mode;
        int signals; // Ctrl-C needed to end it
    } cases[] = {{"one-shot", {}, 1}, {"polling loop", {"-l"}, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A silent station: 12 attempts of a second each, unless stopped.
        std::vector<std::string> args{"-p", simulator.Path(), "-v", "-t", "1000"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        args.push_back("CWR00010");
        LiveHtpoll htpoll;
        ASSERT_TRUE(htpoll.Start(args, dir.Path()));
        ASSERT_TRUE(htpoll.WaitFor("*Read task code ACK error, retry 1", std::chrono::seconds(10)))
            << htpoll.Seen();
        for (int i = 1; i < c.signals; ++i) {
            htpoll.Signal(SIGINT);
            // The transaction goes on: another attempt is logged.
            ASSERT_TRUE(
                htpoll.WaitFor("*Read task code ACK error, retry 3", std::chrono::seconds(10)))
                << htpoll.Seen();
        }
        auto signalled = Clock::now();
        htpoll.Signal(SIGINT);
        int status = htpoll.Wait(std::chrono::seconds(3));
        ASSERT_NE(status, -1) << "still running 3 s after Ctrl-C\n" << htpoll.Seen();
        EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130);
        // The process's end released the port.
        ProcessResult next =
            RunProcess({HTPOLL_PATH, "-p", simulator.Path(), "AWR00001"}, dir.Path(), 30000);
        EXPECT_EQ(next.exitCode, 0) << next.err;
    }
    EXPECT_TRUE(simulator.Stop());
}

// A device that goes away and comes back: htpoll says when it lost and when
// it regained the line, reports "port gone" in between and reopens the port
// with ReOpenCom, once. The controller behind it restarted, so the station
// must be occupied anew, and htpoll says that too.
TEST(HtpollCommissioning, ReconnectsWhenTheDeviceComesBack) {
    TempDir dir;
    dir.Write("QORHT.INT", kIntFile);
    // The driver's port name holds 11 characters: a short link in /tmp.
    char link[16];
    std::snprintf(link, sizeof link, "/tmp/q%05d", static_cast<int>(getpid() % 100000));
    unlink(link);
    auto first = std::make_unique<Simulator>();
    ASSERT_TRUE(first->Start({}, dir.Path() + "/first.log"));
    ASSERT_EQ(symlink(first->Path().c_str(), link), 0);

    LiveHtpoll htpoll;
    ASSERT_TRUE(
        htpoll.Start({"-p", link, "-v", "-l", "-r", "100", "-t", "50", "AWR00001"}, dir.Path()));
    ASSERT_TRUE(htpoll.WaitFor("-- poll 2 at *", std::chrono::seconds(20))) << htpoll.Seen();

    // The device goes away, and its name with it: a link left pointing at
    // the closed pty would lead htpoll to whichever program's pty gets that
    // number next.
    unlink(link);
    EXPECT_TRUE(first->Stop());
    first.reset();
    ASSERT_TRUE(
        htpoll.WaitFor("htpoll: line lost at *: port gone: " + std::string(link) + " is missing",
                       std::chrono::seconds(20)))
        << htpoll.Seen();
    ASSERT_TRUE(htpoll.WaitFor("AWR00001   failed: port gone (" + std::string(link) + ")",
                               std::chrono::seconds(20)))
        << htpoll.Seen();

    Simulator second; // and comes back, a restarted controller behind it
    ASSERT_TRUE(second.Start({}, dir.Path() + "/second.log"));
    unlink(link);
    ASSERT_EQ(symlink(second.Path().c_str(), link), 0);
    ASSERT_TRUE(
        htpoll.WaitFor("htpoll: line regained at *: " + std::string(link) + " reopened (ReOpenCom)",
                       std::chrono::seconds(20)))
        << htpoll.Seen();
    ASSERT_TRUE(htpoll.WaitFor("AWR00001   failed: station A is not occupied any more (response "
                               "code 04): the controller was restarted or released it; occupy it "
                               "anew with --warm-start A, or poll with --reoccupy",
                               std::chrono::seconds(20)))
        << htpoll.Seen();
    // Failures on a node that stayed the same never reopen the port.
    ASSERT_TRUE(
        htpoll.WaitFor("AWR00001   failed: station A is not occupied*", std::chrono::seconds(20)))
        << htpoll.Seen();
    htpoll.Signal(SIGINT);
    int status = htpoll.Wait(std::chrono::seconds(10));
    unlink(link);
    ASSERT_NE(status, -1) << htpoll.Seen();
    EXPECT_TRUE(htpoll.WaitFor("htpoll: * succeeded; failures by kind: *port gone *",
                               std::chrono::seconds(5)))
        << htpoll.Seen();
    EXPECT_EQ(htpoll.Count("htpoll: line lost at *"), 1u) << htpoll.Seen();
    EXPECT_EQ(htpoll.Count("8: QORHT> ReOpenCom() exited 0"), 1u) << htpoll.Seen();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << htpoll.Seen();
    EXPECT_TRUE(second.Stop());
}

// Each cause that htsim can make, against the failure line htpoll ends its
// run with: a one-shot run's last line names the cause, after the
// statistics, and its kind is counted under that name. Repeats of
// transactions that failed are no noise: only a line that needed repeats to
// succeed is called noisy.
// What happens to the line while htpoll runs.
enum class During {
    Nothing,
    Unplug,  // the device goes away during the first attempt
    Restart, // the controller restarts after the first poll; htpoll polls until the line shows
};

// Replies that come are waited for long enough that a loaded machine's slow
// answers still arrive within the time-out: their damage is what counts.
struct CauseCase {
    const char *cause;
    std::vector<std::string> simulator; // htsim's options
    const char *intFile;                // nullptr: the folder has none
    std::vector<std::string> args;      // after -p PORT
    During during;
    int exitCode;
    // A pattern of the last line (with During::Restart of a line anywhere);
    // {DIR} the folder, {PORT} the device.
    std::string lastLine;
    std::string kinds; // "failures by kind: ..." of the statistics; "" none printed
    bool noisy;        // the noisy-line warning is printed
};

const char kEotLine[] =
    "htpoll: AWR00010: occupying station A failed (forced release): station A had no response "
    "ready: EOT to all 10 polls (the polls are IFG = 10 ms apart; a controller that needs longer "
    "needs a larger IFG in the INT file), 12 attempts";
const char kDamage[] = "; damaged frames (bad checksum or framing) in 12 attempts: check line "
                       "speed and parity on both ends, wiring and termination";

const CauseCase kCauseCases[] = {
    {"a silent station",
     {},
     kIntFile,
     {"-t", "20", "CWR00010"},
     During::Nothing,
     1,
     "htpoll: CWR00010: occupying station C failed (forced release): no answer from station C "
     "(loop 02, unit 09): 12 attempts, each waiting 20 ms for a reply",
     "no answer 1",
     false},
    {"a wrong unit",
     {},
     "A : 01 07\n",
     {"-t", "20", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): no answer from station A "
     "(loop 01, unit 07): 12 attempts, each waiting 20 ms for a reply",
     "no answer 1",
     false},
    {"a wrong office",
     {},
     "A : 01 03 06\n",
     {"-t", "20", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): no answer from station A "
     "(loop 01, unit 03, office 06): 12 attempts, each waiting 20 ms for a reply",
     "no answer 1",
     false},
    // A longer time-out does not help: the polls are the gap apart. The scan
    // is long enough that a loaded machine's slower polls never reach it.
    {"a slow scan",
     {"--scan-ms", "1000"},
     kIntFile,
     {"-t", "2000", "AWR00010"},
     During::Nothing,
     1,
     kEotLine,
     "busy 1",
     false},
    {"a slow scan with a gap that fits it",
     {"--scan-ms", "150"},
     "IFG = 30\nA : 01 02\n",
     {"AWR00010"},
     During::Nothing,
     0,
     "htpoll: 1 succeeded; failures by kind: none; *",
     "none",
     false},
    {"an overlong answer",
     {"--overlong", "1"},
     kIntFile,
     {"-t", "300", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): replies from station A too "
     "long: no end of frame (CR) before the driver's receive buffer was full, 12 attempts",
     "length 1",
     false},
    {"garbage before every frame",
     {"--garbage", "1", "--seed", "3"},
     kIntFile,
     {"-t", "300", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): replies from station A "
     "garbled (characters outside a frame), 12 attempts" +
         std::string(kDamage),
     "length 1",
     false},
    {"every frame corrupted",
     {"--corrupt", "1", "--seed", "3"},
     kIntFile,
     {"-t", "300", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): replies from station A "
     "incomplete or of the wrong length, 12 attempts" +
         std::string(kDamage),
     "length 1",
     false},
    {"a NAK",
     {"--nak", "1", "--seed", "3"},
     kIntFile,
     {"-t", "300", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): station A refused the "
     "request with NAK 02 (sum check error), 12 attempts; damaged frames (bad checksum or "
     "framing) in 4 attempts: check line speed and parity on both ends, wiring and termination",
     "NAK 1",
     false},
    // Seed 3 lets the occupation through and makes the write busy; a write
    // gives up at once.
    {"a busy station",
     {"--busy", "0.5", "--seed", "3"},
     kIntFile,
     {"AWR00010", "7"},
     During::Nothing,
     1,
     "htpoll: AWR00010: station A busy (response code 05), 1 attempt",
     "busy 1",
     false},
    {"an address outside the memory",
     {},
     kIntFile,
     {"AWRFFFFF"},
     During::Nothing,
     1,
     "htpoll: AWRFFFFF: station A answered response code 02 to command 40: the address or memory "
     "type lies outside the controller's memory (check the gate against its memory sizes)",
     "response code 1",
     false},
    {"no INT file",
     {},
     nullptr,
     {"AWR00010"},
     During::Nothing,
     1,
     "htpoll: the driver refused gate 'AWR00010' (SingleAddressParser returned 1); driver: "
     "QORHT> Parse(), Station 'A' not defined in init file, 'AWR00010'; no INT file found: the "
     "driver looked for QORHT00.INT, QORHT0.INT or QORHT.INT in {DIR}",
     "",
     false},
    {"the port goes away",
     {},
     kIntFile,
     {"-v", "-t", "300", "CWR00010"},
     During::Unplug,
     1,
     "htpoll: CWR00010: port gone: {PORT} is *",
     "port gone 1",
     false},
    // The host's UART at half the controller's speed: the controller cannot
    // read the station address of any telegram and stays silent.
    {"the host at another line speed",
     {"--host-line", "9600:7E1"},
     kIntFile,
     {"-t", "100", "AWR00010"},
     During::Nothing,
     1,
     "htpoll: AWR00010: occupying station A failed (forced release): no answer from station A "
     "(loop 01, unit 02): 12 attempts, each waiting 100 ms for a reply",
     "no answer 1",
     false},
    // The controller behind the line restarted, its occupation is gone.
    {"not occupied any more",
     {"--control", "{DIR}/plc.sock"},
     kIntFile,
     {"-l", "-r", "100", "AWR00010"},
     During::Restart,
     130,
     "htpoll: AWR00010: station A is not occupied any more (response code 04): the controller was "
     "restarted or released it; occupy it anew with --warm-start A*",
     "occupation lost *",
     false},
    {"a noisy line that recovers",
     {"--corrupt", "0.3", "--seed", "7"},
     kIntFile,
     {"-t", "300", "-n", "20", "-r", "0", "AWR00010"},
     During::Nothing,
     0,
     "htpoll: warning: noisy line: * attempts beyond the first in 20 transactions that succeeded "
     "(* %, more than 5 %); see the failure kinds above, and --decode a QORHT_TRACE for the "
     "frames",
     "none",
     true},
};

TEST(HtpollCommissioning, FailureLinesNameTheCause) {
    for (const CauseCase &c : kCauseCases) {
        SCOPED_TRACE(c.cause);
        TempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        if (c.intFile != nullptr) {
            dir.Write("QORHT.INT", c.intFile);
        }
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
        std::vector<std::string> options;
        for (const std::string &option : c.simulator) {
            options.push_back(Replace(option, "{DIR}", dir.Path()));
        }
        auto simulator = std::make_unique<Simulator>();
        ASSERT_TRUE(simulator->Start(options, dir.Path() + "/htsim.log"));
        const std::string port = simulator->Path();
        std::vector<std::string> args{"-p", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        LiveHtpoll htpoll;
        ASSERT_TRUE(htpoll.Start(args, dir.Path()));
        std::string expected = Replace(Replace(c.lastLine, "{DIR}", real), "{PORT}", port);
        if (c.during == During::Unplug) {
            ASSERT_TRUE(htpoll.WaitFor("*retry 1", std::chrono::seconds(20))) << htpoll.Seen();
            EXPECT_TRUE(simulator->Stop());
            simulator.reset();
        } else if (c.during == During::Restart) {
            ASSERT_TRUE(htpoll.WaitFor("AWR00010 * 0x*", std::chrono::seconds(20)))
                << htpoll.Seen();
            ProcessResult restart = RunProcess(
                {HTSIM_PATH, "ctl", dir.Path() + "/plc.sock", "restart"}, dir.Path(), 10000);
            ASSERT_EQ(restart.exitCode, 0) << restart.out << restart.err;
            EXPECT_TRUE(htpoll.WaitFor(expected, std::chrono::seconds(20))) << htpoll.Seen();
            htpoll.Signal(SIGINT);
        }
        // To the end of its output.
        EXPECT_FALSE(htpoll.WaitFor("\x01", std::chrono::seconds(90))) << htpoll.Seen();
        int status = htpoll.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(WIFEXITED(status)) << htpoll.Seen();
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << htpoll.Seen();
        const std::vector<std::string> lines = Lines(htpoll.Seen());
        ASSERT_FALSE(lines.empty());
        if (c.during != During::Restart) {
            EXPECT_TRUE(Matches(expected, lines.back())) << expected << "\n" << htpoll.Seen();
        }
        EXPECT_EQ(htpoll.Count("htpoll: warning: noisy line*"), c.noisy ? 1u : 0u) << htpoll.Seen();
        if (c.kinds.empty()) {
            EXPECT_EQ(htpoll.Count("*failures by kind*"), 0u) << htpoll.Seen();
        } else {
            EXPECT_EQ(htpoll.Count("htpoll: * succeeded; failures by kind: " + c.kinds + "; *"), 1u)
                << htpoll.Seen();
        }
        if (simulator) {
            EXPECT_TRUE(simulator->Stop());
        }
    }
}

// The decoder reads the driver's trace of a live session from a pipe, and
// the simulator's own log; the frames of both, decoded, are the same.
TEST(HtpollCommissioning, DecodedTraceMatchesTheFramesTheSimulatorSaw) {
    TempDir dir;
    dir.Write("QORHT.INT", kIntFile);
    Simulator simulator;
    const std::string log = dir.Path() + "/htsim.log";
    ASSERT_TRUE(simulator.Start({}, log));
    ProcessResult write =
        RunProcess({HTPOLL_PATH, "-p", simulator.Path(), "AWR00010", "1234"}, dir.Path(), 30000);
    ASSERT_EQ(write.exitCode, 0) << write.err;
    const std::string session = std::string("QORHT_TRACE=/dev/stderr '") + HTPOLL_PATH + "' -p " +
                                simulator.Path() + " -n 1 AWR00010 ALR00020 2>&1 | '" +
                                HTPOLL_PATH + "' --decode -";
    // The simulator's log from here on: the first session's frames are not
    // in the live trace.
    const size_t before = Lines(tool_tests::ReadFileText(log)).size();
    ProcessResult live = RunProcess({"/bin/sh", "-c", session}, dir.Path(), 30000);
    ASSERT_EQ(live.exitCode, 0) << live.err;
    EXPECT_TRUE(simulator.Stop());
    std::vector<std::string> logLines = Lines(tool_tests::ReadFileText(log));
    std::string tail;
    for (size_t i = before; i < logLines.size(); ++i) {
        tail += logLines[i] + "\n";
    }
    std::string tailFile = dir.Write("tail.log", tail);
    ProcessResult fromLog = RunProcess({HTPOLL_PATH, "--decode", tailFile}, dir.Path(), 30000);
    ASSERT_EQ(fromLog.exitCode, 0) << fromLog.err;

    // Frame lines without their time column.
    auto frames = [](const std::string &text) {
        std::vector<std::string> result;
        for (const std::string &line : Lines(text)) {
            size_t arrow = line.find(" -> ");
            arrow = arrow == std::string::npos ? line.find(" <- ") : arrow;
            if (arrow != std::string::npos) {
                result.push_back(line.substr(arrow + 1));
            }
        }
        return result;
    };
    std::vector<std::string> driverSide = frames(live.out);
    std::vector<std::string> simulatorSide = frames(fromLog.out);
    EXPECT_EQ(driverSide, simulatorSide) << live.out << "\n" << fromLog.out;
    EXPECT_EQ(MissingInOrder(
                  {"-> telegram loop 01 unit 02, occupation task forced release, checksum 7C good",
                   "<- ACK", "-> ENQ",
                   "<- response loop 01 unit 02, code 00 (ok) to command 17, checksum 4B good",
                   "-> telegram loop 01 unit 02, read WR address 000010 count 1, checksum 0A good",
                   "<- ACK", "-> ENQ",
                   "<- response loop 01 unit 02, code 00 (ok) to command 40, data 04D2 [values "
                   "1234], checksum * good",
                   "-> telegram loop 01 unit 02, read WR address 000020 count 2, checksum 0C good"},
                  driverSide),
              "")
        << live.out;
    // Every line of the decoded live trace says how long after the one before
    // it came; htpoll's own lines (here its statistics) pass through as they
    // are, so that a failure line is not lost in the pipe.
    for (const std::string &line : Lines(live.out)) {
        EXPECT_TRUE(Matches("+* ms *", line) || Matches("htpoll: *", line) ||
                    Matches("32: QORHT> *", line) || Matches("-- poll 1 at *", line) ||
                    Matches("AWR00010 *", line) || Matches("ALR00020 *", line))
            << line;
    }
    EXPECT_NE(live.out.find("AWR00010         1234  0x04D2"), std::string::npos) << live.out;
    EXPECT_NE(live.out.find("htpoll: 2 transactions, 0 failed"), std::string::npos) << live.out;
}

} // namespace
