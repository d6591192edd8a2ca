// The port's life in the field, through QorMain on pseudo-terminals: devices
// that go away and come back behind the same name, instance records that the
// host moves, devices that are no serial line, never-started contexts, and
// the ended state under several host threads.
//
// Commands that end the library run in a forked child: the ended state lasts
// for the life of the loaded library, so it must not reach the other tests.
#include "tests/integration/driver_host.h"
#include "tests/integration/sim_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ClearLog;
using testing_support::Log;
using testing_support::LogLine;
using testing_support::LogText;
using testing_support::Pty;

const char kStationA[] = "A : 01 02\nIFG = 1\n";

// Descriptors of this process on pty slaves: the driver's ports.
int PortDescriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "/dev/pts/", 9) == 0 && target[9] >= '0' && target[9] <= '9') {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

int OpenDescriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count - 1; // the directory's own descriptor
}

// Runs `body` in a forked child and returns its exit code (its failure count);
// -1 when it did not end normally.
int InChild(const std::function<int()> &body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A name the driver opens that the test points at one device after another,
// as a udev rule or a socat link does: "/tmp/qNNNNN", within the 11
// characters of a port name.
class Alias {
public:
    Alias() : path_("/tmp/q" + std::to_string(getpid() % 100000)) { unlink(path_.c_str()); }
    ~Alias() { unlink(path_.c_str()); }
    bool PointAt(const std::string &target) {
        unlink(path_.c_str());
        return symlink(target.c_str(), path_.c_str()) == 0;
    }
    // The name goes with its device, as a udev node does. A link left
    // pointing at a closed pty would lead the driver to whichever program's
    // pty gets that number next.
    void Remove() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class PortLife : public ::testing::Test {
protected:
    void SetUp() override {
        ClearLog();
        dir_.Write("QORHT.INT", kStationA);
    }
    void TearDown() override { testing_support::SetLogHook(nullptr); }

    DriverHost::Gate Gate(DriverHost &host, const std::string &text) {
        DriverHost::Gate gate;
        EXPECT_TRUE(host.Parse(text, QOR_GATE_ANALOG16_0, 0, gate)) << LogText();
        return gate;
    }
    static int32_t ReadWord(DriverHost &host, const DriverHost::Gate &gate, uint16_t &value) {
        alignas(4) uint16_t cell[2] = {0xAAAA, 0xAAAA};
        const int32_t result = host.Io(QOR_SINGLE_READ, gate, cell);
        value = cell[1];
        return result;
    }
    static int32_t WriteWord(DriverHost &host, const DriverHost::Gate &gate, uint16_t value) {
        alignas(4) uint16_t cell[2] = {0, value};
        return host.Io(QOR_SINGLE_WRITE, gate, cell);
    }
    void StartSim(SimProcess &sim) {
        ASSERT_TRUE(sim.Start({"--station", "01:02", "--stdin-eof-exits"},
                              (std::filesystem::current_path() / "htsim.log").string()));
    }
    // The last messages of a ColdStart whose device does not open.
    static std::vector<LogLine> RefusedOpen(const std::string &name) {
        return {{32, "QORHT> OpenCom() exited with error"},
                {32, "QORHT> ColdStart() unable to open " + name + " port"}};
    }
    static std::vector<LogLine> LastLogLines(size_t count) {
        const auto &log = Log();
        return {log.end() - static_cast<std::ptrdiff_t>(std::min(count, log.size())), log.end()};
    }

    testing_support::TempDirectory dir_;
    Pty third_;
};

TEST_F(PortLife, DeviceThatComesBackBehindTheSameNameIsUsedAgain) {
    Alias alias;
    SimProcess first;
    StartSim(first);
    ASSERT_TRUE(alias.PointAt(first.SlavePath()));
    DriverHost host;
    ASSERT_EQ(host.ColdStart(alias.path(), 20), 0) << LogText();
    const DriverHost::Gate gate = Gate(host, "AWR00010");
    ASSERT_EQ(WriteWord(host, gate, 0x1234), 0) << LogText();
    ASSERT_EQ(PortDescriptors(), 1);

    // The far end goes away (a terminal-server link drops).
    alias.Remove();
    first.Stop(SIGTERM);
    uint16_t value = 0;
    const auto start = Clock::now();
    EXPECT_NE(ReadWord(host, gate, value), 0);
    // Twelve attempts of at most one 200 ms time-out each, and a margin.
    EXPECT_LT(MillisecondsSince(start), 12 * 200 + 2000);

    // It comes back under the same name, on another pty.
    SimProcess second;
    StartSim(second);
    ASSERT_TRUE(alias.PointAt(second.SlavePath()));
    ClearLog();
    ASSERT_EQ(host.Call(QOR_REOPEN_COM, nullptr), 0) << LogText();
    EXPECT_EQ(Log(), std::vector<LogLine>({{8, "QORHT> ReOpenCom() exited 0"}})) << LogText();
    // A controller that started anew has lost the station's occupation.
    ASSERT_EQ(host.WarmStart('A'), 0) << LogText();
    ASSERT_EQ(WriteWord(host, gate, 0x5678), 0) << LogText();
    ASSERT_EQ(ReadWord(host, gate, value), 0) << LogText();
    EXPECT_EQ(value, 0x5678);
    // The port on the first pty was closed, not left behind.
    EXPECT_EQ(PortDescriptors(), 1);
}

TEST_F(PortLife, PortWhoseDeviceIsStillThereIsNotOpenedTwice) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    DriverHost host;
    ASSERT_EQ(host.ColdStart(pty.name(), 20), 0) << LogText();
    const uintptr_t port = host.context()->portHandle;
    ClearLog();
    EXPECT_EQ(host.Call(QOR_REOPEN_COM, nullptr), 2);
    EXPECT_EQ(host.context()->portHandle, port);

    // The same with ChangeQorParams under the unchanged name.
    ChangeParams change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", pty.name().c_str());
    EXPECT_EQ(host.Call(QOR_CHANGE_PARAMS, &change), 2);
    EXPECT_EQ(host.context()->portHandle, port);
    EXPECT_TRUE(pty.Write("\x06\r")); // the port still reads
}

// The name now leads to another device while the first one is still there
// (a link re-created elsewhere): the new open succeeds, and the port the
// context held is closed rather than left open for ever.
TEST_F(PortLife, NameThatLeadsElsewhereLeavesNoPortBehind) {
    Pty first, second;
    Alias alias;
    ASSERT_TRUE(alias.PointAt(first.path()));
    DriverHost host;
    ASSERT_EQ(host.ColdStart(alias.path(), 20), 0) << LogText();
    ASSERT_TRUE(alias.PointAt(second.path()));
    ASSERT_EQ(host.Call(QOR_REOPEN_COM, nullptr), 0) << LogText();
    EXPECT_EQ(PortDescriptors(), 1);
    DriverHost other;
    EXPECT_EQ(other.ColdStart(first.name(), 20), 0) << "the first device stayed locked";

    ChangeParams change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", alias.path().c_str());
    ASSERT_TRUE(alias.PointAt(third_.path()));
    ClearLog();
    ASSERT_EQ(host.Call(QOR_CHANGE_PARAMS, &change), 0) << LogText();
    EXPECT_EQ(PortDescriptors(), 2); // other's port and the new one
}

TEST_F(PortLife, GonePortWhoseDeviceStaysAwayLeavesNoPort) {
    auto pty = std::make_unique<Pty>();
    ASSERT_TRUE(pty->ok());
    Alias alias;
    ASSERT_TRUE(alias.PointAt(pty->path()));
    DriverHost host;
    ASSERT_EQ(host.ColdStart(alias.path(), 5), 0) << LogText();
    ASSERT_EQ(PortDescriptors(), 1);
    alias.Remove();
    pty.reset();
    uint16_t value = 0;
    EXPECT_NE(ReadWord(host, Gate(host, "AWR00010"), value), 0);

    ChangeParams change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", alias.path().c_str());
    ClearLog();
    EXPECT_EQ(host.Call(QOR_CHANGE_PARAMS, &change), 2);
    EXPECT_EQ(Log(), std::vector<LogLine>({{0, "Here in - " + alias.path() + " "},
                                           {32, "QORHT> OpenCom() exited with error"},
                                           {32, "QORHT> ChangeQorParams() exited 2"}}))
        << LogText();
    EXPECT_EQ(host.context()->portHandle, QOR_NO_PORT);
    EXPECT_EQ(PortDescriptors(), 0);
}

TEST_F(PortLife, HundredsOfLossesLeakNothingAndKeepTheTimeout) {
    Alias alias;
    auto pty = std::make_unique<Pty>();
    ASSERT_TRUE(alias.PointAt(pty->path()));
    DriverHost host;
    constexpr int32_t kTimeout = 5; // 50 ms
    ASSERT_EQ(host.ColdStart(alias.path(), kTimeout), 0) << LogText();
    const DriverHost::Gate gate = Gate(host, "AWR00010");
    const int descriptors = OpenDescriptors();
    uint16_t value = 0;
    for (int loss = 0; loss < 300; ++loss) {
        pty = std::make_unique<Pty>(); // the new device first: a new pts number
        ASSERT_TRUE(pty->ok());
        ASSERT_TRUE(alias.PointAt(pty->path()));
        ASSERT_NE(ReadWord(host, gate, value), 0) << "loss " << loss; // on the old, gone pty
        ClearLog();
        ASSERT_EQ(host.Call(QOR_REOPEN_COM, nullptr), 0) << "loss " << loss << "\n" << LogText();
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // A silent station still fails after twelve configured time-outs, not
    // after twelve default ones (12 s).
    const auto start = Clock::now();
    EXPECT_NE(ReadWord(host, gate, value), 0);
    EXPECT_LT(MillisecondsSince(start), 12 * 10 * kTimeout + 2000);

    ASSERT_EQ(host.Call(QOR_CLOSE_COM, nullptr), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);
    DriverHost other;
    EXPECT_EQ(other.ColdStart(alias.path(), kTimeout), 0) << LogText();
}

TEST_F(PortLife, MovedRecordClosesItsPortAndGarbageClosesNothing) {
    Pty pty;
    DriverHost host;
    ASSERT_EQ(host.ColdStart(pty.name(), 20), 0) << LogText();
    // The host reallocates its instance record.
    DriverHost moved;
    std::memcpy(moved.context(), host.context(), host.contextSize());
    std::memset(host.context(), 0x5A, host.contextSize());
    host.context()->portHandle = QOR_NO_PORT;
    ASSERT_EQ(moved.Call(QOR_CLOSE_COM, nullptr), 0);
    EXPECT_EQ(moved.context()->portHandle, QOR_NO_PORT);
    DriverHost again;
    EXPECT_EQ(again.ColdStart(pty.name(), 20), 0) << "the device stayed locked\n" << LogText();

    // A fresh record whose garbage happens to be a descriptor of the host's.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    DriverHost fresh;
    std::memset(fresh.context(), 0xA5, fresh.contextSize());
    fresh.context()->portHandle = static_cast<uintptr_t>(pipeEnds[1]);
    EXPECT_EQ(fresh.Call(QOR_CLOSE_COM, nullptr), 0);
    EXPECT_NE(fcntl(pipeEnds[1], F_GETFD), -1) << "the host's descriptor was closed";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// The host moves a started record and starts it again at its new place: the
// port the record held is given back and opened anew, and the instance reads
// from its controller as before. Nothing else holds the device afterwards.
TEST_F(PortLife, MovedContextStartedAgainGetsItsDeviceBackAndReads) {
    SimProcess sim;
    StartSim(sim);
    DriverHost host;
    ASSERT_EQ(host.ColdStart(sim.PortName(), 20), 0) << LogText();
    const DriverHost::Gate gate = Gate(host, "AWR00010");
    ASSERT_EQ(WriteWord(host, gate, 0x2468), 0) << LogText();
    DriverHost moved;
    std::memcpy(moved.context(), host.context(), host.contextSize());
    std::memset(host.context(), 0x5A, host.contextSize());
    host.context()->portHandle = QOR_NO_PORT;

    ClearLog();
    ASSERT_EQ(moved.ColdStart(sim.PortName(), 20), 0) << LogText();
    EXPECT_EQ(PortDescriptors(), 1);
    uint16_t value = 0;
    ASSERT_EQ(ReadWord(moved, Gate(moved, "AWR00010"), value), 0) << LogText();
    EXPECT_EQ(value, 0x2468);
    ASSERT_EQ(moved.Call(QOR_CLOSE_COM, nullptr), 0);
    EXPECT_EQ(PortDescriptors(), 0);
    DriverHost other;
    EXPECT_EQ(other.ColdStart(sim.PortName(), 20), 0) << "the device stayed locked\n" << LogText();
}

// What a forked process's exit may not take from the process that goes on
// with the port: its lock (another instance's open is refused), its exclusive
// mode and the output it has queued for the far end (which a pty keeps in any
// case: its output flush discards nothing already written).
struct PortIntact {
    int refusedOpen;
    int exclusive;
};

PortIntact CheckPortIntact(const std::string &name, int fd) {
    PortIntact intact{};
    // Asked first: an open that wrongly succeeds sets the mode again.
    int exclusive = 0;
    intact.exclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 ? 1 : 0;
    DriverHost other;
    intact.refusedOpen = other.ColdStart(name, 20) == 1 ? 1 : 0;
    return intact;
}

const char kQueued[] = "queued for the far end";

// A host forks a child that leaves through exit(): the library's unload runs
// in the child, and the parent's port stays as it was.
TEST_F(PortLife, ForkedChildThatExitsLeavesTheParentsPort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    DriverHost host;
    ASSERT_EQ(host.ColdStart(pty.name(), 20), 0) << LogText();
    const int fd = static_cast<int>(host.context()->portHandle);
    ASSERT_EQ(write(fd, kQueued, sizeof kQueued - 1), static_cast<ssize_t>(sizeof kQueued - 1));
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::exit(0);
    }
    // Its status is not asked for: a leak checker may set it at exit.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));

    const PortIntact intact = CheckPortIntact(pty.name(), fd);
    EXPECT_EQ(intact.refusedOpen, 1) << "the lock went with the child";
    EXPECT_EQ(intact.exclusive, 1) << "the exclusive mode went with the child";
    EXPECT_EQ(pty.Read(sizeof kQueued - 1, 1000), kQueued);
    // The parent's port still works both ways.
    ASSERT_TRUE(pty.Write("\x06\r"));
    char ack[2] = {};
    EXPECT_EQ(read(fd, ack, 2), 2);
}

// A host that daemonises after ColdStart: the parent leaves through exit()
// while its forked child goes on serving the line with the port it inherited.
TEST_F(PortLife, ParentThatExitsLeavesItsForkedChildsPort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The serving grandchild becomes this process's child when its parent
    // has gone, so that its result can be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int results[2], release[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    const pid_t parent = fork();
    if (parent == 0) {
        close(results[0]);
        close(release[1]);
        DriverHost host;
        if (host.ColdStart(pty.name(), 20) != 0) {
            _exit(10);
        }
        const int fd = static_cast<int>(host.context()->portHandle);
        if (write(fd, kQueued, sizeof kQueued - 1) != static_cast<ssize_t>(sizeof kQueued - 1)) {
            _exit(11);
        }
        const pid_t self = getpid();
        std::fflush(nullptr);
        if (fork() == 0) {
            // The server: waits until its parent has gone, checks its port,
            // reports, and keeps the port open until the test has read the
            // queued output.
            for (int i = 0; i < 5000 && getppid() == self; ++i) {
                usleep(1000);
            }
            const PortIntact intact = CheckPortIntact(pty.name(), fd);
            const char report[2] = {static_cast<char>('0' + intact.refusedOpen),
                                    static_cast<char>('0' + intact.exclusive)};
            ssize_t written = write(results[1], report, 2);
            char byte = 0;
            ssize_t got = read(release[0], &byte, 1);
            _exit(written == 2 && got == 0 ? 0 : 12);
        }
        std::exit(0);
    }
    close(results[1]);
    close(release[0]);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // 10 and 11: it could not start or write; any other status is what its
    // exit() made of it (a leak checker may set one).
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 10);
    EXPECT_NE(WEXITSTATUS(status), 11);

    char report[2] = {};
    pollfd entry{results[0], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    ASSERT_EQ(read(results[0], report, 2), 2);
    EXPECT_EQ(report[0], '1') << "the lock went with the parent";
    EXPECT_EQ(report[1], '1') << "the exclusive mode went with the parent";
    EXPECT_EQ(pty.Read(sizeof kQueued - 1, 1000), kQueued);
    close(release[1]);
    close(results[0]);
    const pid_t server = wait(&status);
    EXPECT_GT(server, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(PortLife, NeverStartedContextReachesNoDescriptorAndSleepsNoGap) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK), 0);
    DriverHost host;
    std::memset(host.context(), 0xA5, host.contextSize());
    DriverContext &context = *host.context();
    context.portHandle = static_cast<uintptr_t>(pipeEnds[1]);
    context.interFrameGap = 0xFFFFFFF0u; // 49 days
    context.timeout = 20;
    context.stations['A'] = {0x02, 0x01, 0xFF, 0};
    DriverHost::Gate gate;
    gate.address = {'A', 10, 0x10, -1, 16};
    const auto start = Clock::now();
    alignas(4) uint16_t cell[2] = {0, 0x4242};
    EXPECT_NE(host.Io(QOR_SINGLE_WRITE, gate, cell), 0);
    EXPECT_NE(host.Io(QOR_SINGLE_READ, gate, cell), 0);
    EXPECT_LT(MillisecondsSince(start), 2000);
    char byte = 0;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), -1) << "a telegram reached the host's pipe";
    EXPECT_EQ(errno, EAGAIN);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(PortLife, DevicesThatAreNoSerialLineAreRefused) {
    const std::string regular = "/tmp/r" + std::to_string(getpid() % 100000);
    { std::ofstream(regular) << "not a port"; }
    for (const std::string &name : {std::string("null"), std::string("zero"), regular}) {
        SCOPED_TRACE(name);
        ClearLog();
        DriverHost host;
        EXPECT_EQ(host.ColdStart(name, 20), 1);
        EXPECT_EQ(LastLogLines(2), RefusedOpen(name)) << LogText();
        EXPECT_EQ(host.context()->portHandle, QOR_NO_PORT);
    }
    unlink(regular.c_str());
}

// One thread's EndQor while another thread's ColdStart is under way: ended
// stays ended. The second thread's host log blocks on its first line, so the
// EndQor certainly falls inside that ColdStart.
TEST_F(PortLife, EndQorDuringAnotherThreadsColdStartEndsForGood) {
    Pty first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    const int failures = InChild([&] {
        int failed = 0;
        DriverHost ending, starting;
        failed += ending.ColdStart(first.name(), 20) != 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool blocked = false, release = false;
        std::thread::id startingThread;
        testing_support::SetLogHook([&](const LogLine &) {
            std::unique_lock<std::mutex> lock(mutex);
            if (std::this_thread::get_id() != startingThread || blocked) {
                return;
            }
            blocked = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        });
        std::thread thread([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                startingThread = std::this_thread::get_id();
            }
            starting.ColdStart(second.name(), 20);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            const bool inside =
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocked; });
            failed += inside ? 0 : 1;
        }
        failed += ending.Call(QOR_END, nullptr) != 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        thread.join();
        testing_support::SetLogHook(nullptr);

        // Every command is answered with 0 and does nothing.
        ClearLog();
        DriverHost::Gate gate;
        gate.address = {'A', 10, 0x10, -1, 16};
        alignas(4) uint16_t cell[2] = {0, 0x4242};
        for (DriverHost *host : {&ending, &starting}) {
            failed += host->ColdStart(second.name(), 20) != 0;
            failed += host->Io(QOR_SINGLE_WRITE, gate, cell) != 0;
            failed += host->Io(QOR_SINGLE_READ, gate, cell) != 0;
            failed += host->Call(QOR_REOPEN_COM, nullptr) != 0;
            failed += host->WarmStart('A') != 0;
        }
        failed += Log().empty() ? 0 : 1;
        failed += first.Read(1, 100).empty() && second.Read(1, 100).empty() ? 0 : 1;
        return failed;
    });
    EXPECT_EQ(failures, 0);
}

// Sixteen instances on sixteen controllers, each served from its own host
// thread, with port commands mixed in and one instance's EndQor while the
// others are busy: no value is ever wrong, and after the end nothing moves.
TEST_F(PortLife, SixteenInstancesOnSixteenThreadsWithAnEndInTheMiddle) {
    constexpr int kInstances = 16;
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kInstances; ++i) {
        sims.push_back(std::make_unique<SimProcess>());
        StartSim(*sims.back());
    }
    const int failures = InChild([&] {
        std::atomic<int> wrong{0}, failed{0}, done{0};
        std::atomic<bool> ended{false};
        auto serve = [&](int index) {
            DriverHost host;
            const std::string port = sims[static_cast<size_t>(index)]->PortName();
            if (host.ColdStart(port, 50) != 0) {
                ++failed;
                return;
            }
            DriverHost::Gate gate;
            if (!host.Parse("AWR00020", QOR_GATE_ANALOG16_0, 0, gate)) {
                ++failed;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const bool endedBefore = ended.load();
                const auto value = static_cast<uint16_t>(index * 1000 + round);
                alignas(4) uint16_t cell[2] = {0, value};
                const int32_t written = host.Io(QOR_SINGLE_WRITE, gate, cell);
                alignas(4) uint16_t back[2] = {0xAAAA, 0xAAAA};
                const int32_t read = host.Io(QOR_SINGLE_READ, gate, back);
                const bool untouched = back[0] == 0xAAAA && back[1] == 0xAAAA;
                if (read == 0 && !untouched && back[1] != value) {
                    ++wrong; // a success that carries another value
                }
                if (!ended.load() && !endedBefore && (written != 0 || read != 0)) {
                    ++failed;
                }
                if (ended.load() && endedBefore && !untouched) {
                    ++wrong; // an ended library moved a value
                }
                if (round % 10 == 9) {
                    host.Call(QOR_CLOSE_COM, nullptr);
                    ChangeParams change{};
                    std::snprintf(change.portName, sizeof change.portName, "%s", port.c_str());
                    change.timeout = 50;
                    if (host.Call(QOR_CHANGE_PARAMS, &change) != 0 && !ended.load()) {
                        ++failed;
                    }
                }
            }
            ++done;
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < kInstances; ++i) {
            threads.emplace_back(serve, i);
        }
        // Instance 0 ends the library once the others are well under way.
        DriverHost ending;
        int failed0 = ending.ColdStart(sims[0]->PortName(), 50) != 0;
        for (auto start = Clock::now(); done.load() == 0 && MillisecondsSince(start) < 1500;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Told to the threads only once it has happened: a round begun after
        // this must find every command doing nothing.
        failed0 += ending.Call(QOR_END, nullptr) != 0;
        ended.store(true);
        for (std::thread &thread : threads) {
            thread.join();
        }
        return failed0 + failed.load() + 10 * wrong.load();
    });
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace integration
