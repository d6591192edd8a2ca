// N driver instances on N paced simulators from N threads (N = 1, 4, 16).
//
// Each instance has its own context, its own htsim at 19200 baud on its own
// pseudo-terminal and its own host thread, and runs one kind of
// transaction back to back for a fixed time. Reported per N: the aggregate
// rate (each thread's transactions over its own time to its last
// completed one, summed) as a share of N times the rate of one instance
// alone, the process's CPU time (getrusage: user and system) per
// transaction and per second, and the resident set size with all N
// instances up.
#include "bench/driver_cases.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    double rate = 0; // transactions per second, summed over threads
    long transactions = 0;
    long failures = 0;
    double cpuSeconds = 0; // user and system time of the process
    double wallSeconds = 0;
    long rssKb = 0;
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

Outcome Run(int instances, const bench::DriverCase &c, double seconds) {
    std::vector<std::unique_ptr<integration::SimProcess>> simulators;
    std::vector<std::unique_ptr<integration::DriverHost>> hosts;
    std::vector<integration::DriverHost::Gate> gates;
    // Every simulator is forked before any host thread runs.
    for (int i = 0; i < instances; ++i) {
        simulators.push_back(std::make_unique<integration::SimProcess>());
        bench::StartSimulator(*simulators.back(), true, "htsim-" + std::to_string(i) + ".err");
        hosts.push_back(std::make_unique<integration::DriverHost>());
        if (hosts.back()->ColdStart(simulators.back()->PortName(), 100, bench::kBaud) != 0) {
            std::fprintf(stderr, "ColdStart on %s failed\n",
                         simulators.back()->SlavePath().c_str());
            std::exit(1);
        }
        gates.push_back(bench::ParseGate(*hosts.back(), c));
    }
    std::vector<double> rates(instances, 0);
    std::vector<long> counts(instances, 0), failures(instances, 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    static uint32_t storage[16][128];
    for (int i = 0; i < instances; ++i) {
        threads.emplace_back([&, i] {
            integration::DriverHost &host = *hosts[i];
            host.Io(c.command, gates[i], storage[i]); // the first one occupies the station
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            const Clock::time_point begin = Clock::now();
            const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
            Clock::time_point last = begin;
            while (last < end) {
                failures[i] += host.Io(c.command, gates[i], storage[i]) != 0 ? 1 : 0;
                ++counts[i];
                last = Clock::now();
            }
            rates[i] = double(counts[i]) / std::chrono::duration<double>(last - begin).count();
        });
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (ready.load() < instances && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Outcome outcome;
    const double cpu = ProcessCpuSeconds();
    const Clock::time_point begin = Clock::now();
    go = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    outcome.cpuSeconds = ProcessCpuSeconds() - cpu;
    outcome.rssKb = ResidentKilobytes();
    for (int i = 0; i < instances; ++i) {
        outcome.rate += rates[i];
        outcome.transactions += counts[i];
        outcome.failures += failures[i];
    }
    return outcome;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 6;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            bench::verbose = true;
        } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: scaling [-v] [-s SECONDS]\n"
                                 "  SECONDS of transactions per instance count (default 6)\n");
            return 2;
        }
    }
    bench::EnterWorkDirectory();
    const int kInstances[] = {1, 4, 16};
    const bench::DriverCase *cases[] = {&bench::kDriverCases[0], &bench::kDriverCases[1]};
    long failures = 0;
    std::printf("N paced htsim processes at 19200 baud, N host threads, %.1f s each\n\n", seconds);
    std::printf("| transaction         |  N | tx/s total | tx/s one | scaling | of line | tx   "
                "| CPU ms/s | CPU us/tx | RSS KiB |\n");
    std::printf("|---------------------|---:|-----------:|---------:|--------:|--------:|-----:"
                "|---------:|----------:|--------:|\n");
    for (const bench::DriverCase *c : cases) {
        double single = 0;
        for (int n : kInstances) {
            const Outcome o = Run(n, *c, seconds);
            if (n == 1) {
                single = o.rate;
            }
            failures += o.failures;
            std::printf("| %-19s | %2d | %10.2f | %8.2f | %7.3f | %7.3f | %4ld | %8.2f | %9.1f | "
                        "%7ld |\n",
                        c->name, n, o.rate, single, o.rate / (n * single),
                        o.rate / (n * bench::LineLimitPerSecond(*c)), o.transactions,
                        1000 * o.cpuSeconds / o.wallSeconds,
                        1e6 * o.cpuSeconds / double(o.transactions), o.rssKb);
            std::fflush(stdout);
        }
    }
    std::printf("\nscaling: total rate / (N x the rate of one instance alone); of line: total "
                "rate / (N x the line limit);\nCPU: the whole process (getrusage); failed "
                "transactions: %ld\n",
                failures);
    return failures == 0 ? 0 : 1;
}
