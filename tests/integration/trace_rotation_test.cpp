// The line trace left on for good: rotation by size through QorMain against
// htsim on pseudo-terminals, from one and from several host threads, the
// settings and the second writer it refuses (a forked child among them),
// and the events it adds for a port that is lost and a telegram it did not
// take. The thread-sanitizer build runs these ("threads").
#include "platform/line_trace.h"
#include "platform/platform.h"
#include "tests/integration/driver_host.h"
#include "tests/integration/sim_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace integration {
namespace {

using testing_support::ClearLog;
using testing_support::Log;
using testing_support::LogLine;
using testing_support::LogText;

std::vector<std::string> Lines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The port field and what follows it ("== open ...", "-> <STX>...").
struct TraceLine {
    double monotonic = 0; // seconds
    std::string port;
    std::string marker;
    std::string text;
};

bool Split(const std::string &line, TraceLine &out) {
    // stamp, monotonic, port, marker, text
    size_t at = 0;
    std::string fields[4];
    for (std::string &field : fields) {
        const size_t end = line.find(' ', at);
        if (end == std::string::npos) {
            return false;
        }
        field = line.substr(at, end - at);
        at = end + 1;
    }
    out.monotonic = std::atof(fields[1].c_str() + 1);
    out.port = fields[2];
    out.marker = fields[3];
    out.text = line.substr(at);
    return fields[0].size() == 24 && fields[0].back() == 'Z' && fields[1][0] == '+';
}

// The trace's files from the oldest kept one to FILE itself.
std::vector<std::string> TraceFiles(const std::string &path, int keep) {
    std::vector<std::string> files;
    for (int n = keep; n >= 1; --n) {
        const std::string numbered = path + "." + std::to_string(n);
        if (std::filesystem::exists(numbered)) {
            files.push_back(numbered);
        }
    }
    files.push_back(path);
    return files;
}

class TraceEnvironment {
public:
    TraceEnvironment(const std::string &path, const char *max, const char *keep) {
        setenv("QORHT_TRACE", path.c_str(), 1);
        Set("QORHT_TRACE_MAX", max);
        Set("QORHT_TRACE_KEEP", keep);
        platform::ResetLineTrace();
    }
    ~TraceEnvironment() {
        unsetenv("QORHT_TRACE");
        unsetenv("QORHT_TRACE_MAX");
        unsetenv("QORHT_TRACE_KEEP");
        platform::ResetLineTrace();
    }

private:
    static void Set(const char *name, const char *value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

class TraceRotation : public ::testing::Test {
protected:
    void SetUp() override {
        ClearLog();
        dir_.Write("QORHT.INT", "A : 01 02\nIFG = 1\n");
    }
    void StartSim(SimProcess &sim, const std::string &log = "htsim.log") {
        ASSERT_TRUE(sim.Start({"--station", "01:02", "--stdin-eof-exits"},
                              (std::filesystem::current_path() / log).string()));
    }
    // `rounds` reads of AWR00020 through `host`; the count that succeeded.
    static int Reads(DriverHost &host, int rounds) {
        DriverHost::Gate gate;
        if (!host.Parse("AWR00020", QOR_GATE_ANALOG16_0, 0, gate)) {
            return 0;
        }
        int good = 0;
        for (int i = 0; i < rounds; ++i) {
            alignas(4) uint16_t cell[2] = {};
            good += host.Io(QOR_SINGLE_READ, gate, cell) == 0 ? 1 : 0;
        }
        return good;
    }
    std::string TracePath() const {
        return (std::filesystem::current_path() / "line.trace").string();
    }

    testing_support::TempDirectory dir_;
};

// Each file the rotation leaves begins with the port's open line, holds
// whole attempts (each begins with "== attempt", no frame line is cut), stays
// near its size, and together the kept files end with the newest
// transactions, every read's four frames in order.
TEST_F(TraceRotation, FilesBeginWithTheOpenLineAndHoldWholeAttempts) {
    struct Case {
        const char *max;
        const char *keep;
        int keptFiles; // FILE.1 .. FILE.N expected besides FILE
        size_t maxBytes;
    } cases[] = {{"2K", nullptr, 2, 2048},
                 {"1k", "1", 1, 1024},
                 {"3000", "0", 0, 3000},
                 {"1K", "5", 5, 1024}};
    SimProcess sim;
    StartSim(sim);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.max) + " keep " + (c.keep != nullptr ? c.keep : "-"));
        const std::string path = TracePath();
        for (int n = 0; n <= 6; ++n) {
            std::filesystem::remove(n == 0 ? path : path + "." + std::to_string(n));
        }
        {
            TraceEnvironment trace(path, c.max, c.keep);
            DriverHost host;
            ASSERT_EQ(host.ColdStart(sim.PortName(), 50), 0) << LogText();
            ASSERT_EQ(Reads(host, 120), 120) << LogText();
        }
        for (int n = 1; n <= 6; ++n) {
            EXPECT_EQ(std::filesystem::exists(path + "." + std::to_string(n)), n <= c.keptFiles)
                << n;
        }
        std::vector<std::string> frames;
        for (const std::string &file : TraceFiles(path, c.keptFiles)) {
            SCOPED_TRACE(file);
            const std::vector<std::string> lines = Lines(file);
            ASSERT_GE(lines.size(), 3u);
            uint64_t bytes = 0;
            double lastMonotonic = 0;
            for (size_t i = 0; i < lines.size(); ++i) {
                bytes += lines[i].size() + 1;
                TraceLine line;
                ASSERT_TRUE(Split(lines[i], line)) << lines[i];
                // The header lines too: a file's times never go back.
                EXPECT_GE(line.monotonic, lastMonotonic) << lines[i];
                lastMonotonic = line.monotonic;
                EXPECT_EQ(line.port, sim.PortName());
                if (i == 0) {
                    EXPECT_EQ(line.marker + " " + line.text.substr(0, 4), "== open") << lines[i];
                    // A file a rotation began goes on with the port's session.
                    if (file != TraceFiles(path, c.keptFiles).front()) {
                        EXPECT_EQ(line.text.substr(line.text.size() - 10), " continued")
                            << lines[i];
                    }
                } else if (i == 1) {
                    EXPECT_EQ(line.marker + " " + line.text, "== attempt 1") << lines[i];
                } else if (line.marker == "->" || line.marker == "<-") {
                    // Whole frames: a telegram and the reply end at their CR.
                    EXPECT_EQ(line.text.substr(line.text.size() - 4), "<CR>") << lines[i];
                    frames.push_back(line.marker + " " + line.text.substr(0, 5));
                }
            }
            // Rotated at the start of the attempt after the one that passed
            // the size: one read's lines at most beyond it.
            if (file != path) {
                EXPECT_LE(bytes, c.maxBytes + 400) << file;
                EXPECT_GT(bytes, c.maxBytes) << file;
            }
        }
        ASSERT_EQ(frames.size() % 4, 0u);
        ASSERT_GE(frames.size(), 8u);
        for (size_t i = 0; i < frames.size(); i += 4) {
            EXPECT_EQ(frames[i], "-> <STX>");
            EXPECT_EQ(frames[i + 1], "<- <ACK>");
            EXPECT_EQ(frames[i + 2], "-> <ENQ>");
            EXPECT_EQ(frames[i + 3], "<- <STX>");
        }
    }
}

// Files begun while two ports are open name both; once one is closed, the
// files begun after that name only the other.
TEST_F(TraceRotation, NewFilesNameThePortsThatAreOpen) {
    SimProcess first;
    SimProcess second;
    StartSim(first);
    StartSim(second);
    const std::string path = TracePath();
    TraceEnvironment trace(path, "1K", "9");
    DriverHost one;
    DriverHost two;
    ASSERT_EQ(one.ColdStart(first.PortName(), 50), 0) << LogText();
    ASSERT_EQ(two.ColdStart(second.PortName(), 50), 0) << LogText();
    ASSERT_EQ(Reads(one, 30), 30);
    auto opens = [](const std::string &file) {
        std::set<std::string> ports;
        for (const std::string &text : Lines(file)) {
            TraceLine line;
            if (!Split(text, line) || line.marker != "==" || line.text.rfind("open ", 0) != 0) {
                break;
            }
            ports.insert(line.port);
        }
        return ports;
    };
    const std::set<std::string> both{first.PortName(), second.PortName()};
    EXPECT_EQ(opens(path), both);
    EXPECT_EQ(opens(path + ".1"), both);
    two.Call(QOR_CLOSE_COM, nullptr);
    ASSERT_EQ(Reads(one, 30), 30);
    EXPECT_EQ(opens(path), std::set<std::string>{first.PortName()});
}

// Two host threads against controllers paced at 19200 baud, whose answers
// come a character at a time, share one rotating trace: each answer's
// "== last byte" line follows that answer's line directly, in the same file,
// whatever the other thread and the rotation write.
TEST_F(TraceRotation, AnAnswersLastByteLineStaysRightAfterItsLine) {
    constexpr int kThreads = 2;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kThreads; ++i) {
        sims.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(sims.back()->Start(
            {"--station", "01:02", "--baud", "19200", "--stdin-eof-exits"},
            (std::filesystem::current_path() / ("paced" + std::to_string(i) + ".log")).string()));
    }
    const std::string path = TracePath();
    std::atomic<int> good{0};
    {
        TraceEnvironment trace(path, "1K", "99");
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                DriverHost host;
                if (host.ColdStart(sims[static_cast<size_t>(i)]->PortName(), 50) == 0) {
                    good += Reads(host, 30);
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    ASSERT_EQ(good.load(), kThreads * 30) << LogText();
    int lastByteLines = 0;
    for (const std::string &file : TraceFiles(path, 99)) {
        SCOPED_TRACE(file);
        TraceLine before;
        bool first = true;
        for (const std::string &text : Lines(file)) {
            TraceLine line;
            ASSERT_TRUE(Split(text, line)) << text;
            if (line.marker == "==" && line.text == "last byte") {
                ++lastByteLines;
                ASSERT_FALSE(first) << text;
                EXPECT_EQ(before.marker, "<-") << text;
                EXPECT_EQ(before.port, line.port) << text;
                EXPECT_GE(line.monotonic, before.monotonic) << text;
            }
            before = line;
            first = false;
        }
    }
    // On a paced line an answer comes over a while: the ACK's two
    // characters may still be read at once, a response's 15 are not.
    EXPECT_GE(lastByteLines, kThreads * 30);
}

// htsim's count of `name` ("received", "served") from the line it writes at
// its exit; -1 when it is not there.
long long SimCount(const std::string &log, const std::string &name) {
    const std::string text = ReadFile(log);
    const size_t at = text.rfind(" " + name + "=");
    const size_t start = at == std::string::npos ? text.rfind("htsim: " + name + "=") : at;
    if (start == std::string::npos) {
        return -1;
    }
    return std::atoll(text.c_str() + text.find('=', start) + 1);
}

// Four host threads, each with its own instance and controller, share one
// rotating trace: every line is whole, each file begins with the open lines
// of all four ports, and each port's frames in the files are exactly those
// its controller counted, both ways.
TEST_F(TraceRotation, SeveralThreadsShareOneRotatingTraceWithoutLosingALine) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kThreads; ++i) {
        sims.push_back(std::make_unique<SimProcess>());
        StartSim(*sims.back(), "htsim" + std::to_string(i) + ".log");
    }
    const std::string path = TracePath();
    std::atomic<int> good{0};
    std::atomic<int> started{0};
    {
        TraceEnvironment trace(path, "4K", "99");
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<DriverHost>> hosts;
        for (int i = 0; i < kThreads; ++i) {
            hosts.push_back(std::make_unique<DriverHost>());
        }
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                DriverHost &host = *hosts[static_cast<size_t>(i)];
                const bool open = host.ColdStart(sims[static_cast<size_t>(i)]->PortName(), 50) == 0;
                // All ports open before the first rotation can come.
                ++started;
                while (started.load() < kThreads) {
                    std::this_thread::yield();
                }
                good += open ? Reads(host, kRounds) : 0;
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    ASSERT_EQ(good.load(), kThreads * kRounds) << LogText();
    std::set<std::string> ports;
    for (const auto &sim : sims) {
        ports.insert(sim->PortName());
    }
    const std::vector<std::string> files = TraceFiles(path, 99);
    ASSERT_GE(files.size(), 4u);
    std::map<std::string, long long> frames;
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f]);
        std::set<std::string> opened;
        bool header = true;
        for (const std::string &text : Lines(files[f])) {
            TraceLine line;
            ASSERT_TRUE(Split(text, line)) << text;
            ASSERT_TRUE(ports.count(line.port)) << text;
            const bool open = line.marker == "==" && line.text.rfind("open ", 0) == 0;
            if (header && open) {
                opened.insert(line.port);
                continue;
            }
            header = false;
            if (line.marker == "->" || line.marker == "<-") {
                ASSERT_EQ(line.text.substr(line.text.size() - 4), "<CR>") << text;
                ++frames[line.port + line.marker];
            }
        }
        // The first file began before the ports opened, one at a time.
        if (f > 0) {
            EXPECT_EQ(opened, ports);
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        SimProcess &sim = *sims[static_cast<size_t>(i)];
        ASSERT_NE(sim.Stop(SIGTERM), -1);
        const std::string log = "htsim" + std::to_string(i) + ".log";
        EXPECT_GE(SimCount(log, "received"), 2 * kRounds) << ReadFile(log);
        EXPECT_EQ(frames[sim.PortName() + "->"], SimCount(log, "received")) << ReadFile(log);
        EXPECT_EQ(frames[sim.PortName() + "<-"], SimCount(log, "served")) << ReadFile(log);
    }
}

// What a forked child found, as the bits of its exit status.
enum ChildFault {
    kChildColdStartFailed = 1,
    kChildReadFailed = 2,
    kChildNotToldOnce = 4,
};

// A forked child's own host: ColdStart on `port` and `rounds` reads, then
// the trace's message, said once. Its exit status is the faults it found.
int ChildHost(const std::string &port, int rounds, const std::string &message) {
    int faults = 0;
    {
        DriverHost host;
        if (host.ColdStart(port, 50) != 0) {
            return kChildColdStartFailed;
        }
        DriverHost::Gate gate;
        int good = 0;
        if (host.Parse("AWR00020", QOR_GATE_ANALOG16_0, 0, gate)) {
            for (int i = 0; i < rounds; ++i) {
                alignas(4) uint16_t cell[2] = {};
                good += host.Io(QOR_SINGLE_READ, gate, cell) == 0 ? 1 : 0;
            }
        }
        faults |= good == rounds ? 0 : kChildReadFailed;
    }
    int said = 0;
    int saidRight = 0;
    for (const LogLine &line : Log()) {
        if (line.text.find("line trace") != std::string::npos) {
            ++said;
            saidRight += line == LogLine{32, message} ? 1 : 0;
        }
    }
    faults |= said == 1 && saidRight == 1 ? 0 : kChildNotToldOnce;
    return faults;
}

// A host forks while its rotating trace is open, and parent and child both
// go on with the driver at once, each on a controller of its own. The child
// is a second process writing the trace: it is refused once, in the
// driver's words, its reads are those of a host without a trace, and it
// neither writes into nor rotates the parent's files. The parent's files
// hold every frame of its own controller, whole, each file beginning with
// its open line.
TEST_F(TraceRotation, ForkedChildIsRefusedAndLeavesTheParentsFilesAlone) {
    SimProcess parentSim;
    SimProcess childSim;
    StartSim(parentSim, "htsim-parent.log");
    StartSim(childSim, "htsim-child.log");
    const std::string path = TracePath();
    TraceEnvironment trace(path, "2K", "99");
    DriverHost host;
    ASSERT_EQ(host.ColdStart(parentSim.PortName(), 50), 0) << LogText();
    // Open, and rotated once already: the parent's trace is in full swing.
    ASSERT_EQ(Reads(host, 15), 15) << LogText();
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    ClearLog();
    const std::string message =
        "QORHT> line trace: " + path + " is written by another process; no trace from this one";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(ChildHost(childSim.PortName(), 40, message));
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(Reads(host, 60), 60) << LogText();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults of the child (ChildFault bits)";
    EXPECT_EQ(LogText(), "") << "the parent keeps its trace";
    host.Call(QOR_CLOSE_COM, nullptr);

    const std::vector<std::string> files = TraceFiles(path, 99);
    ASSERT_GE(files.size(), 5u);
    long long sent = 0;
    long long answers = 0;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::vector<std::string> lines = Lines(file);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find(" == open " + parentSim.PortName() + " "), std::string::npos)
            << lines.front();
        for (const std::string &text : lines) {
            TraceLine line;
            ASSERT_TRUE(Split(text, line)) << text;
            ASSERT_EQ(line.port, parentSim.PortName()) << text;
            if (line.marker == "->" || line.marker == "<-") {
                ASSERT_EQ(line.text.substr(line.text.size() - 4), "<CR>") << text;
                ++(line.marker == "->" ? sent : answers);
            }
        }
    }
    ASSERT_NE(parentSim.Stop(SIGTERM), -1);
    EXPECT_EQ(sent, SimCount("htsim-parent.log", "received")) << ReadFile("htsim-parent.log");
    EXPECT_EQ(answers, SimCount("htsim-parent.log", "served")) << ReadFile("htsim-parent.log");
    ASSERT_NE(childSim.Stop(SIGTERM), -1);
    EXPECT_GE(SimCount("htsim-child.log", "received"), 80) << ReadFile("htsim-child.log");
}

// A host that daemonises: it opens its port with the trace on, forks, and
// leaves, while the child goes on serving the line with the instance it
// inherited. The child opens the trace anew at its first line, and with the
// parent gone nothing refuses it: the files hold every frame of both, whole,
// and the child is told of no refusal.
TEST_F(TraceRotation, ForkedChildWhoseParentHasGoneTakesTheTraceOver) {
    SimProcess sim;
    StartSim(sim);
    const std::string path = TracePath();
    TraceEnvironment trace(path, "2K", "99");
    // The serving grandchild becomes this process's child when its parent
    // has gone, so that its result can be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::fflush(nullptr);
    const pid_t parent = fork();
    if (parent == 0) {
        DriverHost host;
        if (host.ColdStart(sim.PortName(), 50) != 0 || Reads(host, 5) != 5) {
            _exit(1);
        }
        const pid_t self = getpid();
        std::fflush(nullptr);
        if (fork() == 0) {
            for (int i = 0; i < 5000 && getppid() == self; ++i) {
                usleep(1000);
            }
            ClearLog();
            const int good = getppid() != self ? Reads(host, 20) : 0;
            const bool told = LogText().find("line trace") != std::string::npos;
            _exit((good == 20 ? 0 : kChildReadFailed) | (told ? kChildNotToldOnce : 0));
        }
        _exit(0);
    }
    ASSERT_GT(parent, 0);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the parent's ColdStart or reads failed";
    const pid_t server = waitpid(-1, &status, 0);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults of the child (ChildFault bits)";

    long long sent = 0;
    long long answers = 0;
    for (const std::string &file : TraceFiles(path, 99)) {
        SCOPED_TRACE(file);
        for (const std::string &text : Lines(file)) {
            TraceLine line;
            ASSERT_TRUE(Split(text, line)) << text;
            EXPECT_EQ(line.port, sim.PortName()) << text;
            if (line.marker == "->" || line.marker == "<-") {
                ASSERT_EQ(line.text.substr(line.text.size() - 4), "<CR>") << text;
                ++(line.marker == "->" ? sent : answers);
            }
        }
    }
    ASSERT_NE(sim.Stop(SIGTERM), -1);
    EXPECT_GE(sent, 2 * 25) << "the child's frames are missing";
    EXPECT_EQ(sent, SimCount("htsim.log", "received")) << ReadFile("htsim.log");
    EXPECT_EQ(answers, SimCount("htsim.log", "served")) << ReadFile("htsim.log");
}

// A trace that cannot be kept as asked is refused once, in the driver's
// words, and the driver goes on without it: a size or a count it cannot
// read, and a file that another process writes.
TEST_F(TraceRotation, SettingsItCannotKeepAndASecondWriterAreRefused) {
    SimProcess sim;
    StartSim(sim);
    const std::string path = TracePath();
    struct Case {
        const char *max;
        const char *keep;
        bool otherWriter;
        std::string message;
    } cases[] = {
        {"12X", nullptr, false,
         "QORHT> line trace: QORHT_TRACE_MAX=12X is no size (a number, K, M or G); no trace"},
        {"1MB", nullptr, false,
         "QORHT> line trace: QORHT_TRACE_MAX=1MB is no size (a number, K, M or G); no trace"},
        {"-5", nullptr, false,
         "QORHT> line trace: QORHT_TRACE_MAX=-5 is no size (a number, K, M or G); no trace"},
        {"1M", "100", false,
         "QORHT> line trace: QORHT_TRACE_KEEP=100 is no count of files (0 to 99); no trace"},
        {"1M", "two", false,
         "QORHT> line trace: QORHT_TRACE_KEEP=two is no count of files (0 to 99); no trace"},
        {nullptr, nullptr, true,
         "QORHT> line trace: " + path + " is written by another process; no trace from this one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove(path);
        // Another process's lock: flock holds against every other open of
        // the file, this process's own included.
        int other = -1;
        if (c.otherWriter) {
            other = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ASSERT_GE(other, 0);
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        }
        ClearLog();
        {
            TraceEnvironment trace(path, c.max, c.keep);
            DriverHost host;
            ASSERT_EQ(host.ColdStart(sim.PortName(), 50), 0) << LogText();
            EXPECT_EQ(Reads(host, 2), 2);
            host.Call(QOR_CLOSE_COM, nullptr);
            ASSERT_EQ(host.ColdStart(sim.PortName(), 50), 0) << LogText();
        }
        int said = 0;
        for (const LogLine &line : Log()) {
            if (line.text.find("line trace") != std::string::npos) {
                EXPECT_EQ(line, (LogLine{32, c.message}));
                ++said;
            }
        }
        EXPECT_EQ(said, 1) << LogText();
        EXPECT_TRUE(Lines(path).empty());
        if (other >= 0) {
            close(other);
        }
    }
}

// A device that goes away is said in the trace once, and a telegram the port
// did not take says how much of it was not sent; the replay reader and the
// watcher see both as events of their own.
TEST_F(TraceRotation, LostPortAndUnsentTelegramAreTraced) {
    testing_support::Pty pty;
    ASSERT_TRUE(pty.ok());
    const std::string path = TracePath();
    TraceEnvironment trace(path, nullptr, nullptr);
    const std::string name = pty.name();
    platform::PortHandle port = platform::OpenPort(name.c_str());
    ASSERT_NE(port, 0u);
    platform::ConfigureLine(port, {19200, 7, 0, 2});
    platform::SetTimeouts(port, 100);
    pty.CloseMaster();
    const char telegram[] = "\x02"
                            "00102000017017C\r";
    EXPECT_LE(platform::WritePort(port, telegram, sizeof telegram - 1), 0);
    EXPECT_LE(platform::WritePort(port, telegram, sizeof telegram - 1), 0);
    platform::ClosePort(port);
    std::vector<std::string> events;
    for (const std::string &text : Lines(path)) {
        TraceLine line;
        ASSERT_TRUE(Split(text, line)) << text;
        EXPECT_EQ(line.port, name);
        events.push_back(line.marker + " " + line.text.substr(0, line.text.find(' ', 3)));
    }
    const std::vector<std::string> expected{"== open", "== lost", "== not", "== not"};
    EXPECT_EQ(events, expected) << ::testing::PrintToString(Lines(path));
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 4u);
    // The port's own open: no rotation repeated it.
    EXPECT_EQ(lines[0].find("continued"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" == lost " + name), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" == not sent 17 of 17 bytes"), std::string::npos) << lines[2];
}

} // namespace
} // namespace integration
