// What the line trace costs a transaction: system calls, writes and the
// calling thread's CPU, with the trace off, on, and on with a small rotation
// size, through QorMain against an unpaced htsim on a pty. The trace reads
// its environment once per process, so each measurement runs in a forked
// child; the modes alternate round by round and the median round counts.
// With -p htsim paces the line at 19200 baud: the answers then come a
// character at a time, and each has its "== last byte" line, written with the
// answer's own in one write.
//
//   trace_cost [-n TRANSACTIONS] [-r ROUNDS] [-p] [-v]
#include "bench/driver_cases.h"
#include "bench/syscall_count.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Mode {
    const char *name;
    const char *trace; // QORHT_TRACE, nullptr: off
    const char *max;   // QORHT_TRACE_MAX
};

const Mode kModes[] = {
    {"off", nullptr, nullptr},
    {"on", "bench.trace", nullptr},
    {"on, rotating at 64K", "rotating.trace", "64K"},
};
constexpr int kModeCount = sizeof kModes / sizeof kModes[0];

struct Result {
    double calls = 0;  // system calls a transaction
    double writes = 0; // of them, write
    double cpuUs = 0;  // calling thread's CPU a transaction
    double lines = 0;  // trace lines a transaction
    int failed = 0;
};

long long ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long LinesOf(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    std::ifstream file(path);
    long long lines = 0;
    for (std::string line; std::getline(file, line);) {
        ++lines;
    }
    return lines;
}

// In a forked child: the trace as the mode says, then `count` transactions
// of `c` counted.
Result Measure(const Mode &mode, const bench::DriverCase &c, const std::string &port, int count) {
    if (mode.trace != nullptr) {
        setenv("QORHT_TRACE", mode.trace, 1);
    }
    if (mode.max != nullptr) {
        setenv("QORHT_TRACE_MAX", mode.max, 1);
        setenv("QORHT_TRACE_KEEP", "99", 1);
    }
    Result result;
    integration::DriverHost host;
    if (host.ColdStart(port, 100) != 0) {
        result.failed = count;
        return result;
    }
    const integration::DriverHost::Gate gate = bench::ParseGate(host, c);
    static uint16_t cells[512];
    for (int i = 0; i < 20; ++i) {
        host.Io(c.command, gate, cells);
    }
    const long long linesBefore = LinesOf(mode.trace);
    SyscallCountStart();
    const long long cpuStart = ThreadCpuNanoseconds();
    for (int i = 0; i < count; ++i) {
        result.failed += host.Io(c.command, gate, cells) != 0 ? 1 : 0;
    }
    const long long cpu = ThreadCpuNanoseconds() - cpuStart;
    SyscallCounts counts{};
    SyscallCountStop(&counts);
    long calls = 0;
    for (long n : counts.calls) {
        calls += n;
    }
    // Of a rotating trace, the kept files count too.
    long long lines = LinesOf(mode.trace) - linesBefore;
    for (int n = 1; mode.max != nullptr && n <= 99; ++n) {
        lines += LinesOf((std::string(mode.trace) + "." + std::to_string(n)).c_str());
    }
    result.calls = double(calls) / count;
    result.writes = double(counts.calls[kCallWrite]) / count;
    result.cpuUs = double(cpu) / 1000.0 / count;
    result.lines = double(lines) / count;
    return result;
}

Result InChild(const Mode &mode, const bench::DriverCase &c, const std::string &port, int count) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // A rotating trace starts empty each round, so that it rotates
        // within the measurement.
        if (mode.max != nullptr) {
            std::remove(mode.trace);
            for (int n = 1; n <= 99; ++n) {
                std::remove((std::string(mode.trace) + "." + std::to_string(n)).c_str());
            }
        }
        const Result result = Measure(mode, c, port, count);
        const ssize_t written = write(fds[1], &result, sizeof result);
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    Result result;
    const ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result)) {
        std::fprintf(stderr, "%s: the measuring child failed\n", mode.name);
        std::exit(1);
    }
    return result;
}

double MedianOf(Result *results, int rounds, double Result::*field) {
    double values[64];
    for (int i = 0; i < rounds; ++i) {
        values[i] = results[i].*field;
    }
    return bench::Median(values, rounds);
}

} // namespace

int main(int argc, char **argv) {
    int count = 2000;
    int rounds = 5;
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = std::min(64, std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argv[i], "-p") == 0) {
            paced = true;
        } else if (std::strcmp(argv[i], "-v") == 0) {
            bench::verbose = true;
        } else {
            std::fprintf(stderr, "usage: trace_cost [-n TRANSACTIONS] [-r ROUNDS] [-p] [-v]\n");
            return 2;
        }
    }
    bench::EnterWorkDirectory();
    integration::SimProcess simulator;
    bench::StartSimulator(simulator, paced, "htsim.err");
    const std::string port = simulator.PortName();

    std::printf("| Transaction | trace | syscalls/tx | writes/tx | trace lines/tx | "
                "writes/trace line | CPU µs/tx |\n|---|---|---:|---:|---:|---:|---:|\n");
    for (int k = 0; k < 2; ++k) {
        const bench::DriverCase &c = bench::kDriverCases[k];
        Result results[kModeCount][64];
        for (int round = 0; round < rounds; ++round) {
            for (int m = 0; m < kModeCount; ++m) {
                results[m][round] = InChild(kModes[m], c, port, count);
                if (results[m][round].failed != 0) {
                    std::fprintf(stderr, "%s, %s: %d transactions failed\n", c.name, kModes[m].name,
                                 results[m][round].failed);
                }
            }
        }
        const double offWrites = MedianOf(results[0], rounds, &Result::writes);
        for (int m = 0; m < kModeCount; ++m) {
            const double lines = MedianOf(results[m], rounds, &Result::lines);
            const double writes = MedianOf(results[m], rounds, &Result::writes);
            char perLine[32] = "";
            if (lines > 0) {
                std::snprintf(perLine, sizeof perLine, "%.3f", (writes - offWrites) / lines);
            }
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %s | %.1f |\n", m == 0 ? c.name : "",
                        kModes[m].name, MedianOf(results[m], rounds, &Result::calls), writes, lines,
                        perLine, MedianOf(results[m], rounds, &Result::cpuUs));
        }
    }
    simulator.Stop(SIGTERM);
    return 0;
}
