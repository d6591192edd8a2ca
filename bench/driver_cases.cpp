/*
 * Shared setup for the driver benchmarks: a work directory with a one-station INT file, an htsim
 * start with 7E1 settings, the three timed cases with their expected line characters, and helpers
 * that turn a case into a parsed gate and timings into a median. Setup failures print a message
 * and end the process, so callers handle no errors. err is the log sink the driver library calls,
 * silent unless verbose is set.
 */
#include "bench/driver_cases.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// The host's log function, which the driver library imports.
extern "C" void err(int, const char *format, ...) {
    if (!bench::verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

namespace bench {

bool verbose = false;

// Each sum is telegram, ACK (2), ENQ (4) and response; each block case adds 480 data characters,
// to the response for the read and to the telegram for the write.
const DriverCase kDriverCases[3] = {
    {"single word read", "AWR00000", QOR_GATE_ANALOG16_0, 0, QOR_SINGLE_READ, 25 + 2 + 4 + 20},
    {"120-word block read", "AWR00000", QOR_GATE_ANALOG16_0, 120, QOR_BLOCK_READ,
     25 + 2 + 4 + 16 + 480},
    {"60-double-word block write", "ALR00000", QOR_GATE_ANALOG32_4, 60, QOR_BLOCK_WRITE,
     25 + 480 + 2 + 4 + 16},
};

double LineLimitPerSecond(const DriverCase &c) {
    constexpr double kGapSeconds = 0.010;
    // Single word read: 51 characters times 10 bits over 19200 baud is about 26.6 ms, plus 20 ms
    // of gaps, about 21.5 transactions per second.
    return 1.0 / (c.lineCharacters * 10.0 / kBaud + 2 * kGapSeconds);
}

void EnterWorkDirectory(int interFrameGap) {
    char directory[] = "/tmp/qorht-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) {
        std::perror("work directory");
        std::exit(1);
    }
    std::FILE *ini = std::fopen("QORHT.INT", "w");
    if (ini == nullptr) {
        std::perror("QORHT.INT");
        std::exit(1);
    }
    std::fputs("A : 01 02\n", ini);
    if (interFrameGap >= 0) {
        std::fprintf(ini, "IFG = %d\n", interFrameGap);
    }
    std::fclose(ini);
}

void StartSimulator(integration::SimProcess &simulator, bool paced, const std::string &errorFile) {
    std::vector<std::string> arguments{"--station", "01:02", "--data-bits", "7",
                                       "--parity",  "even",  "--stop-bits", "1"};
    if (paced) {
        arguments.push_back("--baud");
        arguments.push_back(std::to_string(kBaud));
    }
    if (!simulator.Start(arguments, errorFile)) {
        std::fprintf(stderr, "htsim did not start\n");
        std::exit(1);
    }
}

integration::DriverHost::Gate ParseGate(integration::DriverHost &host, const DriverCase &c) {
    integration::DriverHost::Gate gate;
    if (!host.Parse(c.gate, c.gateType, c.blockSize, gate)) {
        std::fprintf(stderr, "gate %s refused\n", c.gate);
        std::exit(1);
    }
    return gate;
}

double Median(double *values, int count) {
    if (count <= 0) {
        return 0;
    }
    std::sort(values, values + count);
    // An even count gives the mean of the two middle values, so {1, 2, 3, 4} gives 2.5.
    return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

} // namespace bench
