// htsim writes only what it owns and its control socket is its owner's:
// image paths of every kind, the socket's mode, idle and cut-off clients,
// all through the real process.
#include "tests/integration/sim_process.h"
#include "tests/support/frame_text.h"
#include "tests/support/host_line.h"
#include "tests/tools/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

mode_t ModeOf(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A raw client of the control socket.
class Client {
public:
    explicit Client(const std::string &path) { fd_ = testing_support::ConnectUnix(path); }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::string &text) {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    void EndSending() { shutdown(fd_, SHUT_WR); }
    // Everything until the server closes, or what came before the deadline.
    std::string ReadToEnd(milliseconds within = kDeadline) {
        const auto deadline = Clock::now() + within;
        std::string text;
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) {
                closed_ = false;
                return text;
            }
            char buffer[512];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return text;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // One answer line, without its line end.
    std::string Answer() {
        const auto deadline = Clock::now() + kDeadline;
        while (pending_.find('\n') == std::string::npos) {
            pollfd entry{fd_, POLLIN, 0};
            char buffer[512];
            if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) {
                return "";
            }
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return "";
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
        const std::string line = pending_.substr(0, pending_.find('\n'));
        pending_.erase(0, line.size() + 1);
        return line;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

class HtsimOwner : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return dir_.Path() + "/" + name; }
    tool_tests::ProcessResult Ctl(const std::vector<std::string> &command) {
        std::vector<std::string> argv{HTSIM_PATH, "ctl", socket_};
        argv.insert(argv.end(), command.begin(), command.end());
        return tool_tests::RunProcess(argv, "", static_cast<int>(kDeadline.count()));
    }
    // Runs htsim with `--image image` until SIGTERM: its exit status and
    // standard error, or a start refused within the deadline.
    struct Run {
        bool started = false;
        int status = -1;
        std::string err;
    };
    Run RunWithImage(const std::string &image, const std::function<void()> &whileServing = {}) {
        Run run;
        SimProcess sim;
        const std::string err = Path("err.txt");
        std::remove(err.c_str());
        // Serving once the port is printed; a refused start prints none and
        // ends by itself.
        if (!sim.Start({"--station", "01:02", "--image", image, "--control", socket_}, err)) {
            run.status = sim.Wait(kDeadline);
            run.err = ReadFile(err);
            return run;
        }
        run.started = true;
        if (whileServing) {
            whileServing();
        }
        run.status = sim.Stop(SIGTERM, kDeadline);
        run.err = ReadFile(err);
        return run;
    }

    tool_tests::TempDir dir_;
    std::string socket_ = Path("htsim.sock");
};

// Each kind of image path: what htsim does at start and at the save at
// exit, and what is left on disk afterwards.
TEST_F(HtsimOwner, ImagePathsOfEveryKind) {
    const std::string content = "station 01:02\nWR 0001 00AA\n";
    const std::string saved = "# htsim memory image: area, hex address, hex value\n"
                              "station 01:02\nWR 0001 00AA\n";
    struct Case {
        std::string name;
        std::function<std::string()> prepare; // returns the --image path
        bool serves;
        std::string message; // on standard error ("" none)
        std::function<void()> check;
    };
    const std::string victim = Path("victim.txt");
    const Case cases[] = {
        {"regular file, mode 0640 kept",
         [&] {
             const std::string image = dir_.Write("plain.img", content);
             chmod(image.c_str(), 0640);
             return image;
         },
         true, "",
         [&] {
             EXPECT_EQ(ReadFile(Path("plain.img")), saved);
             EXPECT_EQ(ModeOf(Path("plain.img")) & 07777, 0640u);
         }},
        {"new name", [&] { return Path("new.img"); }, true, "",
         [&] {
             EXPECT_EQ(ReadFile(Path("new.img")),
                       "# htsim memory image: area, hex address, hex value\nstation 01:02\n");
             EXPECT_TRUE(S_ISREG(ModeOf(Path("new.img"))));
         }},
        {"FIFO, refused without hanging",
         [&] {
             mkfifo(Path("fifo.img").c_str(), 0600);
             return Path("fifo.img");
         },
         false, ": it is a FIFO; give a regular file or the name of a new one",
         [&] { EXPECT_TRUE(S_ISFIFO(ModeOf(Path("fifo.img")))); }},
        {"symbolic link: the target is written, the link stays",
         [&] {
             dir_.Write("real.img", content);
             symlink("real.img", Path("link.img").c_str());
             return Path("link.img");
         },
         true, "",
         [&] {
             EXPECT_TRUE(S_ISLNK(ModeOf(Path("link.img"))));
             EXPECT_EQ(ReadFile(Path("real.img")), saved);
         }},
        {"link to a FIFO",
         [&] {
             mkfifo(Path("fifo2").c_str(), 0600);
             symlink("fifo2", Path("fifo-link.img").c_str());
             return Path("fifo-link.img");
         },
         false, ": it is a link to " + Path("fifo2") + ", which is a FIFO",
         [&] {
             EXPECT_TRUE(S_ISLNK(ModeOf(Path("fifo-link.img"))));
             EXPECT_TRUE(S_ISFIFO(ModeOf(Path("fifo2"))));
         }},
        {"link that leads nowhere yet: the target is created",
         [&] {
             symlink("later.img", Path("dangling.img").c_str());
             return Path("dangling.img");
         },
         true, "",
         [&] {
             EXPECT_TRUE(S_ISLNK(ModeOf(Path("dangling.img"))));
             EXPECT_TRUE(S_ISREG(ModeOf(Path("later.img"))));
         }},
        {"a .tmp link beside the image is not written through",
         [&] {
             dir_.Write("victim.txt", "keep");
             dir_.Write("guarded.img", content);
             symlink(victim.c_str(), Path("guarded.img.tmp").c_str());
             return Path("guarded.img");
         },
         true, "",
         [&] {
             EXPECT_EQ(ReadFile(victim), "keep");
             EXPECT_EQ(ReadFile(Path("guarded.img")), saved);
         }},
        {"directory",
         [&] {
             std::filesystem::create_directories(Path("dir.img"));
             return Path("dir.img");
         },
         false, ": it is a directory; give a regular file or the name of a new one",
         [&] { EXPECT_TRUE(S_ISDIR(ModeOf(Path("dir.img")))); }},
        // Root may write into any directory: its unwritable place is one
        // under a regular file.
        {"unwritable place",
         [&] {
             if (geteuid() == 0) {
                 dir_.Write("file", "");
                 return Path("file/x.img");
             }
             std::filesystem::create_directories(Path("locked"));
             chmod(Path("locked").c_str(), 0500);
             return Path("locked/x.img");
         },
         false, geteuid() == 0 ? ": Not a directory" : ": Permission denied",
         [&] { chmod(Path("locked").c_str(), 0700); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = c.prepare();
        const Run run = RunWithImage(image);
        EXPECT_EQ(run.started, c.serves);
        if (c.serves) {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
            EXPECT_EQ(WEXITSTATUS(run.status), 1);
            EXPECT_EQ(run.err.rfind("htsim: cannot write the image " + image + ":", 0), 0u)
                << run.err;
        }
        if (!c.message.empty()) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        c.check();
    }
    // No temporary file is left behind anywhere.
    for (const auto &entry : std::filesystem::directory_iterator(dir_.Path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos)
            << entry.path();
    }
}

// A character device given as the image is refused and stays a device. The
// test makes one of its own (the null device's numbers) in its folder; only
// root may.
TEST_F(HtsimOwner, ADeviceNodeIsNeverReplaced) {
    const std::string node = Path("null.img");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot create a character device here (" << std::strerror(errno)
                     << "); it takes root";
    }
    const Run run = RunWithImage(node);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.err, "htsim: cannot write the image " + node +
                           ": it is a character device; give a regular file or the name of a "
                           "new one\n");
    EXPECT_TRUE(S_ISCHR(ModeOf(node)));
}

// What was checked at start is checked again at every save: an image
// replaced by a FIFO while htsim runs is neither written by "save" nor at
// exit.
TEST_F(HtsimOwner, EverySaveChecksAgain) {
    const std::string image = dir_.Write("plc.img", "");
    const Run run = RunWithImage(image, [&] {
        std::remove(image.c_str());
        mkfifo(image.c_str(), 0600);
        const tool_tests::ProcessResult refused = Ctl({"save"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("it is a FIFO"), std::string::npos) << refused.err;
    });
    EXPECT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(run.err.find("htsim: cannot write the image " + image + ": it is a FIFO"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(S_ISFIFO(ModeOf(image)));
}

// Under a umask of 000 the socket is still the owner's alone; a client that
// says nothing is closed after the idle time, and a line cut off by a
// disconnect is not executed.
TEST_F(HtsimOwner, SocketIsTheOwnersAndClientsCannotHoldIt) {
    const mode_t previous = umask(0);
    SimProcess sim;
    const bool started = sim.Start(
        {"--station", "01:02", "--control", socket_, "--control-idle-ms", "300"}, Path("err.txt"));
    umask(previous);
    ASSERT_TRUE(started);
    EXPECT_TRUE(S_ISSOCK(ModeOf(socket_)));
    EXPECT_EQ(ModeOf(socket_) & 0777, 0600u);

    // Idle: closed with a notice, well within the deadline.
    Client idle(socket_);
    ASSERT_TRUE(idle.ok());
    const auto begin = Clock::now();
    EXPECT_EQ(idle.ReadToEnd(), "error: closed after 300 ms without a command\n");
    EXPECT_TRUE(idle.closed());
    EXPECT_GE(Clock::now() - begin, milliseconds(250));

    // Half a line, then the end of sending: told, not executed.
    {
        Client cut(socket_);
        ASSERT_TRUE(cut.ok());
        ASSERT_TRUE(cut.Send("set WR0020 12"));
        cut.EndSending();
        EXPECT_EQ(cut.ReadToEnd(), "error: incomplete line, not executed\n");
    }
    {
        Client gone(socket_);
        ASSERT_TRUE(gone.ok());
        ASSERT_TRUE(gone.Send("set WR0021 12"));
    } // closed at once
    const tool_tests::ProcessResult words = Ctl({"get", "WR0020", "2"});
    EXPECT_EQ(words.out, "0000 0000\n") << words.err;

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// Sixteen silent clients take every place; a new one still gets in, and the
// one idle longest is closed for it.
TEST_F(HtsimOwner, SilentClientsMakeRoomForANewOne) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--station", "01:02", "--control", socket_}, Path("err.txt")));
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<Client>(socket_));
        ASSERT_TRUE(silent.back()->ok());
        // Each accepted before the next connects, so the order is known.
        poll(nullptr, 0, 5);
    }
    Client late(socket_);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.Send("get WR0000\n"));
    EXPECT_EQ(late.Answer(), "ok 0000");
    EXPECT_EQ(silent.front()->ReadToEnd(), "error: closed to make room for another client\n");
    EXPECT_TRUE(silent.front()->closed());
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// Bytes a client sends come back, in answers and in the trace, in the <XX>
// form: none of them reaches a terminal raw.
TEST_F(HtsimOwner, ClientBytesAreShownEscaped) {
    SimProcess sim;
    const std::string err = Path("err.txt");
    ASSERT_TRUE(sim.Start({"--station", "01:02", "--control", socket_, "--trace"}, err));
    Client client(socket_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send("get WR\x1b[31m\x07\n\x9b"
                            "bogus\n"));
    const std::string first = client.Answer();
    EXPECT_EQ(first.rfind("error: bad gate 'WR<1B>[31m<07>'", 0), 0u) << first;
    EXPECT_EQ(client.Answer().rfind("error: unknown command '<9B>bogus'", 0), 0u);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    const std::string trace = ReadFile(err);
    EXPECT_NE(trace.find("control: get WR<1B>[31m<07>: error: bad gate"), std::string::npos)
        << trace;
    for (char c : trace) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
    }
}

// htsim ctl given a path that is no control socket says what it is instead.
TEST_F(HtsimOwner, CtlNamesWhatThePathIs) {
    const std::string regular = dir_.Write("plain.txt", "");
    std::vector<std::string> argv{HTSIM_PATH, "ctl", regular, "stats"};
    tool_tests::ProcessResult result =
        tool_tests::RunProcess(argv, "", static_cast<int>(kDeadline.count()));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "htsim ctl: " + regular +
                              " is not a socket but a regular file; give the path that htsim was "
                              "started with as --control SOCKET\n");
    // A socket file nobody listens on.
    const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = testing_support::UnixAddress(socket_);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(stale);
    result = Ctl({"stats"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(
        result.err.find("nobody listens on it (is htsim running with --control " + socket_ + "?)"),
        std::string::npos)
        << result.err;
}

// The host's end of the pseudo-terminal, raw, for read transactions.
class HostLine : public testing_support::HostLine {
public:
    using testing_support::HostLine::HostLine;
    // A read of 16 words of station 01:02 without occupation; its answer, or
    // "" when a step got no frame within `within`.
    std::string Read(milliseconds within) {
        const std::string telegram = testing_support::Frame("001020000A00A00000010");
        if (!Send(telegram) || Frame(within) != "\x06\r" ||
            !Send("\x05"
                  "01\r")) {
            return "";
        }
        return Frame(within);
    }
};

// Sixteen clients flooding the socket with saves and large reads hold up
// no transaction of the host. The bound is generous (a second per frame, on
// a loaded machine); bench/control_flood measures the times themselves.
TEST_F(HtsimOwner, AFloodOfCommandsHoldsUpNoTransaction) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--station", "01:02", "--image", Path("plc.img"), "--control", socket_},
                          Path("err.txt")));
    HostLine host(sim.SlavePath());
    ASSERT_TRUE(host.ok());
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 16; ++i) {
        flood.emplace_back([this, i, &stop, &answers] {
            Client client(socket_);
            const std::string command = i % 2 == 0 ? "save\n" : "get WR0000 1024\n";
            while (!stop.load() && client.ok() && client.Send(command) &&
                   !client.Answer().empty()) {
                answers.fetch_add(1);
            }
        });
    }
    // The flood under way before the host starts.
    const auto warmup = Clock::now() + kDeadline;
    while (answers.load() < 16 && Clock::now() < warmup) {
        poll(nullptr, 0, 5);
    }
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string answer = host.Read(milliseconds(1000));
        failed += answer.size() == 16 + 4 * 16 ? 0 : 1;
    }
    stop.store(true);
    for (std::thread &thread : flood) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_GE(answers.load(), 16);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

} // namespace
} // namespace integration
