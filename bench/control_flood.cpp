// How much the control socket holds up the serial line: a host's read
// transactions on htsim's pseudo-terminal timed while 16 clients flood the
// socket with "save", with "get WR0000 1024", or sit on it idle, against
// the same transactions with nobody on the socket. Prints the median and the
// worst transaction time of each case.
//
//   control_flood [--htsim PATH] [--transactions N] [--flood-nice N]
//
// --flood-nice runs the flooding clients at a lower priority, to tell the
// processor time they take themselves from what htsim does.
// PATH defaults to the htsim built beside this benchmark; give an older
// build to compare.
#include "child_process.h"
#include "tests/support/frame_text.h"
#include "tests/support/host_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
// The longest wait for any one frame of a transaction.
constexpr std::chrono::milliseconds kStep(1000);

class HostLine : public testing_support::HostLine {
public:
    using testing_support::HostLine::HostLine;
    // A read of 16 words of station 01:02: telegram, ACK, ENQ, response.
    // Its time in milliseconds, or a negative value when it failed (no
    // answer within a second at any step).
    double Transaction() {
        if (failed_) {
            // What came late for a failed transaction must not be taken for
            // the answers of this one.
            Drain(std::chrono::milliseconds(200));
            failed_ = false;
        }
        const auto begin = Clock::now();
        const double ms = Exchange();
        failed_ = ms < 0;
        return ms < 0 ? ms
                      : std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }

private:
    double Exchange() {
        const std::string telegram = testing_support::Frame("001020000A00A00000010");
        if (!Send(telegram) || Frame(kStep) != "\x06\r" ||
            !Send("\x05"
                  "01\r")) {
            return -1;
        }
        const std::string answer = Frame(kStep);
        return answer.size() == 16 + 4 * 16 ? 0 : -1;
    }

    bool failed_ = false;
};

// A client that sends `command` and waits for its answer, over and over,
// until told to stop; an empty command: one that only holds its connection.
void Flood(const std::string &path, const std::string &command, const std::atomic<bool> &stop,
           std::atomic<long> &answers, int nice) {
    if (nice != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
    }
    const int fd = testing_support::ConnectUnix(path);
    if (fd < 0) {
        return;
    }
    const std::string line = command + "\n";
    char buffer[65536];
    while (!stop.load()) {
        if (command.empty()) {
            poll(nullptr, 0, 20);
            continue;
        }
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            break;
        }
        bool answered = false;
        while (!answered && !stop.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            answered = std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr;
        }
        answers.fetch_add(1);
    }
    close(fd);
}

struct Figures {
    double median = 0;
    double worst = 0;
    int failed = 0;
    long answers = 0;
};

Figures Measure(HostLine &host, const std::string &socketPath, const std::string &command,
                bool withClients, int transactions, int nice) {
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> clients;
    if (withClients) {
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(Flood, socketPath, command, std::cref(stop), std::ref(answers),
                                 nice);
        }
        // Let the flood get going.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < transactions; ++i) {
        const double ms = host.Transaction();
        if (ms < 0) {
            ++figures.failed;
        } else {
            times.push_back(ms);
        }
    }
    stop.store(true);
    for (std::thread &client : clients) {
        client.join();
    }
    figures.answers = answers.load();
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        figures.median = times[times.size() / 2];
        figures.worst = times.back();
    }
    return figures;
}

} // namespace

int main(int argc, char **argv) {
    std::string htsim = HTSIM_PATH;
    int transactions = 300;
    int floodNice = 0; // the flooding clients' nice value, to tell their load from htsim's
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--htsim" && i + 1 < argc) {
            htsim = argv[++i];
        } else if (arg == "--transactions" && i + 1 < argc) {
            transactions = std::atoi(argv[++i]);
        } else if (arg == "--flood-nice" && i + 1 < argc) {
            floodNice = std::atoi(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: control_flood [--htsim PATH] [--transactions N] [--flood-nice N]\n");
            return 2;
        }
    }
    char folder[] = "/tmp/control-flood.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = folder;
    const std::string socketPath = dir + "/htsim.sock";
    const std::string image = dir + "/plc.img";
    child_process::Child sim;
    child_process::Spawn spawn;
    spawn.in = child_process::Stream::Pipe;
    spawn.out = child_process::Stream::Pipe;
    std::string error;
    if (!sim.Start({htsim, "--station", "01:02", "--image", image, "--control", socketPath}, spawn,
                   error)) {
        std::fprintf(stderr, "cannot start %s: %s\n", htsim.c_str(), error.c_str());
        return 1;
    }
    std::string port;
    if (sim.ReadLine(Clock::now() + std::chrono::seconds(5), port) !=
        child_process::Child::LineResult::Line) {
        std::fprintf(stderr, "htsim did not start\n");
        return 1;
    }
    HostLine host(port);
    if (!host.ok()) {
        std::fprintf(stderr, "cannot open %s\n", port.c_str());
        return 1;
    }
    struct Case {
        const char *name;
        const char *command;
        bool clients;
    };
    const Case cases[] = {
        {"idle socket", "", false},
        {"16 clients: save", "save", true},
        {"16 clients: get WR0000 1024", "get WR0000 1024", true},
        {"16 idle clients", "", true},
    };
    std::printf("%s, %d read transactions of 16 words per case\n", htsim.c_str(), transactions);
    std::printf("%-30s %10s %10s %8s %10s\n", "case", "median ms", "worst ms", "failed", "answers");
    for (const Case &c : cases) {
        const Figures f = Measure(host, socketPath, c.command, c.clients, transactions, floodNice);
        std::printf("%-30s %10.3f %10.3f %8d %10ld\n", c.name, f.median, f.worst, f.failed,
                    f.answers);
        std::fflush(stdout);
    }
    int status = 0;
    sim.Stop(SIGTERM, std::chrono::seconds(10), status);
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
