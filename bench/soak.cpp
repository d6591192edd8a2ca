// Long faulty runs through the real library: htsim as a child process on a
// pseudo-terminal, injecting a seeded mix of faults, and the soak of
// soak_core.c driving QorMain against it. Prints the transactions, the faults
// htsim injected (from its trace), wrong values, transactions over their time
// bound, and the process's descriptors and resident memory before and after.
// Exits 1 on any wrong value, overrun, write outside the host's cells or
// descriptor left open, 2 on bad usage or when htsim cannot be run.
//
//   soak [--transactions N] [--faults RATE] [--seed S] [--timeout T]
//        [--ifg MS] [--split-ms MS] [--late-ms MS] [--progress N] [--work DIR]
//   soak --print-htsim-args [--faults RATE] [--seed S] ...
//        prints htsim's fault options for these settings on one line, for the
//        same soak run elsewhere (the Windows test host under Wine)
#include "bench/soak_core.h"
#include "tests/integration/sim_process.h"

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The driver's log lines: the soak provokes thousands of retries, so they are
// counted, not printed.
namespace {
unsigned long logLines = 0;
} // namespace

extern "C" void err(int, const char *, ...) {
    ++logLines;
}

namespace {

struct Arguments {
    unsigned long transactions = 2000;
    double faults = 0.05;
    unsigned long long seed = 7;
    long timeout = 5;
    long interFrameGap = 1;
    long splitMs = 20;
    long lateMs = 30;
    unsigned long progress = 0;
    std::string work;
    bool printHtsimArguments = false;
};

// How the fault rate is shared among htsim's faults. A frame htsim sends is
// hit by one of the sender's faults with about the rate; a telegram or poll it
// receives goes unheard, is refused or (rarely: every one costs a read the
// 2000 ms pause) answered busy with about the rate.
struct FaultShare {
    const char *option;
    double share;
};
constexpr FaultShare kFaultShares[] = {
    {"--drop", 0.25}, {"--corrupt", 0.25},   {"--garbage", 0.15},  {"--split", 0.15},
    {"--late", 0.10}, {"--extra-eot", 0.05}, {"--overlong", 0.05}, {"--silence", 0.70},
    {"--nak", 0.25},  {"--busy", 0.05},
};

bool ParseNumber(const char *text, double low, double high, double &value) {
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

int Usage(const char *message) {
    std::fprintf(stderr,
                 "soak: %s\nusage: soak [--transactions N] [--faults RATE] [--seed S] "
                 "[--timeout T (10 ms)] [--ifg MS] [--split-ms MS] [--late-ms MS] "
                 "[--progress N] [--work DIR]\n",
                 message);
    return 2;
}

bool Parse(int argc, char **argv, Arguments &arguments, std::string &message) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--print-htsim-args") {
            arguments.printHtsimArguments = true;
            continue;
        }
        if (i + 1 >= argc) {
            message = "option " + name + " needs a value";
            return false;
        }
        const char *value = argv[++i];
        double number = 0;
        bool ok = true;
        if (name == "--transactions") {
            ok = ParseNumber(value, 1, 1e9, number);
            arguments.transactions = static_cast<unsigned long>(number);
        } else if (name == "--faults") {
            ok = ParseNumber(value, 0, 1, number);
            arguments.faults = number;
        } else if (name == "--seed") {
            char *end = nullptr;
            arguments.seed = std::strtoull(value, &end, 10);
            ok = value[0] >= '0' && value[0] <= '9' && *end == '\0';
        } else if (name == "--timeout") {
            ok = ParseNumber(value, 1, 1000, number);
            arguments.timeout = static_cast<long>(number);
        } else if (name == "--ifg") {
            ok = ParseNumber(value, 0, 1000, number);
            arguments.interFrameGap = static_cast<long>(number);
        } else if (name == "--split-ms") {
            ok = ParseNumber(value, 0, 10000, number);
            arguments.splitMs = static_cast<long>(number);
        } else if (name == "--late-ms") {
            ok = ParseNumber(value, 0, 10000, number);
            arguments.lateMs = static_cast<long>(number);
        } else if (name == "--progress") {
            ok = ParseNumber(value, 0, 1e9, number);
            arguments.progress = static_cast<unsigned long>(number);
        } else if (name == "--work") {
            arguments.work = value;
        } else {
            message = "unknown option " + name;
            return false;
        }
        if (!ok) {
            message = std::string("bad value '") + value + "' for " + name;
            return false;
        }
    }
    return true;
}

double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct ProcessFigures {
    long descriptors = -1;
    long rssKiB = -1;
};

ProcessFigures Measure() {
    ProcessFigures figures;
    if (DIR *dir = opendir("/proc/self/fd")) {
        long count = 0;
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
        figures.descriptors = count - 1; // the directory's own descriptor
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return figures;
}

ProcessFigures atStart, atEnd;
void TakeStart() {
    atStart = Measure();
}
void TakeEnd() {
    atEnd = Measure();
}

// What htsim's trace says: faults by kind and the frames on the line.
struct TraceCounts {
    std::map<std::string, unsigned long> faults;
    unsigned long total = 0;
    unsigned long framesIn = 0;
    unsigned long framesOut = 0;
};

TraceCounts CountTrace(const std::string &path) {
    TraceCounts counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t ms = line.find(" ms ");
        if (ms == std::string::npos) {
            continue;
        }
        const std::string rest = line.substr(ms + 4);
        if (rest.rfind("---- fault ", 0) == 0) {
            const std::string kind = rest.substr(11, rest.find(':') - 11);
            ++counts.faults[kind];
            ++counts.total;
        } else if (rest.rfind("in ", 0) == 0) {
            ++counts.framesIn;
        } else if (rest.rfind("out ", 0) == 0) {
            ++counts.framesOut;
        }
    }
    return counts;
}

std::string Format(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// htsim's seed, pauses and fault probabilities (not its stations or trace).
std::vector<std::string> FaultArguments(const Arguments &arguments) {
    std::vector<std::string> result{"--seed",     std::to_string(arguments.seed),
                                    "--split-ms", std::to_string(arguments.splitMs),
                                    "--late-ms",  std::to_string(arguments.lateMs)};
    if (arguments.faults > 0) {
        for (const FaultShare &share : kFaultShares) {
            result.push_back(share.option);
            result.push_back(Format(arguments.faults * share.share));
        }
    }
    return result;
}

} // namespace

int main(int argc, char **argv) {
    Arguments arguments;
    std::string message;
    if (!Parse(argc, argv, arguments, message)) {
        return Usage(message.c_str());
    }
    if (arguments.printHtsimArguments) {
        const std::vector<std::string> faults = FaultArguments(arguments);
        for (size_t i = 0; i < faults.size(); ++i) {
            std::printf("%s%s", i ? " " : "", faults[i].c_str());
        }
        std::printf("\n");
        return 0;
    }
    std::string work = arguments.work;
    if (work.empty()) {
        char pattern[] = "/tmp/qorht-soak-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return Usage("cannot make a working directory");
        }
        work = pattern;
    } else {
        mkdir(work.c_str(), 0755);
    }
    if (chdir(work.c_str()) != 0) {
        return Usage(("cannot enter " + work).c_str());
    }

    std::vector<std::string> simArguments{"--station", "01:02",   "--station",
                                          "01:03:04",  "--trace", "--stdin-eof-exits"};
    const std::vector<std::string> faults = FaultArguments(arguments);
    simArguments.insert(simArguments.end(), faults.begin(), faults.end());
    const std::string tracePath = work + "/htsim.trace";
    integration::SimProcess sim;
    if (!sim.Start(simArguments, tracePath)) {
        std::fprintf(stderr, "soak: htsim did not start (%s)\n", HTSIM_PATH);
        return 2;
    }

    SoakOptions options{};
    const std::string port = sim.PortName();
    options.portName = port.c_str();
    options.transactions = arguments.transactions;
    options.seed = arguments.seed;
    options.timeout = static_cast<int32_t>(arguments.timeout);
    options.interFrameGap = static_cast<uint32_t>(arguments.interFrameGap);
    options.splitMs = static_cast<uint32_t>(arguments.splitMs);
    options.slackMs = 10;
    options.reportEvery = arguments.progress;
    if (port.size() >= QOR_PORT_NAME_SIZE) {
        std::fprintf(stderr, "soak: port name %s too long for the host record\n", port.c_str());
        return 2;
    }

    std::printf("soak: htsim on %s, faults %g per frame, seed %llu, work %s\n", port.c_str(),
                arguments.faults, arguments.seed, work.c_str());
    std::fflush(stdout);
    SoakFigures figures{};
    int status = SoakRun(QorMain, NowMs, &options, TakeStart, TakeEnd, &figures);
    const int simStatus = sim.Stop(SIGTERM);
    if (simStatus == -1 || !WIFEXITED(simStatus) || WEXITSTATUS(simStatus) != 0) {
        std::fprintf(stderr, "soak: htsim did not end cleanly (status %d)\n", simStatus);
        status = 1;
    }

    SoakPrint(stdout, &options, &figures);
    const TraceCounts counts = CountTrace(tracePath);
    const unsigned long frames = counts.framesIn + counts.framesOut;
    std::printf("faults injected: %lu in %lu frames (%.2f %%):", counts.total, frames,
                frames ? 100.0 * static_cast<double>(counts.total) / static_cast<double>(frames)
                       : 0.0);
    for (const auto &fault : counts.faults) {
        std::printf(" %s %lu", fault.first.c_str(), fault.second);
    }
    std::printf("\ndriver log lines: %lu\n", logLines);
    std::printf("descriptors: %ld at start, %ld at end\n", atStart.descriptors, atEnd.descriptors);
    std::printf("resident memory: %ld KiB at start, %ld KiB at end\n", atStart.rssKiB,
                atEnd.rssKiB);
    if (atEnd.descriptors != atStart.descriptors) {
        std::fprintf(stderr, "soak: descriptors went from %ld to %ld\n", atStart.descriptors,
                     atEnd.descriptors);
        status = 1;
    }
    if (arguments.faults > 0 && counts.total == 0 && figures.transactions >= 1000) {
        std::fprintf(stderr, "soak: htsim injected no fault\n");
        status = 1;
    }
    std::printf("%s\n", status == 0 ? "soak passed" : "soak FAILED");
    if (status == 0 && arguments.work.empty()) {
        std::remove(tracePath.c_str());
        std::remove((work + "/QORHT.INT").c_str());
        rmdir(work.c_str());
    }
    return status;
}
