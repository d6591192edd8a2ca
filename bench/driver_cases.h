// What the driver benchmarks share: the log function the library imports,
// a work directory with the INT file, htsim started paced or not, and the
// three transactions they time.
#pragma once

#include "host/records.h"
#include "tests/integration/driver_host.h"
#include "tests/integration/sim_process.h"

#include <string>

namespace bench {

// Set by -v: the driver's log lines go to standard error.
extern bool verbose;

constexpr int kBaud = 19200;

// Makes a fresh directory under /tmp, enters it and writes the INT file
// with station A at loop 01, unit 02, and the inter-frame gap in ms when
// `interFrameGap` is not negative (the driver's own default otherwise).
// Exits the program when it cannot.
void EnterWorkDirectory(int interFrameGap = -1);

// htsim with station 01:02, 7E1, paced at kBaud when `paced`. Exits the
// program when it does not start.
void StartSimulator(integration::SimProcess &simulator, bool paced, const std::string &errorFile);

struct DriverCase {
    const char *name;
    const char *gate;
    int32_t gateType;
    int32_t blockSize; // 0: a single gate
    int32_t command;
    // Characters on the line for one transaction: telegram, ACK, ENQ and
    // response.
    int lineCharacters;
};

// Transactions per second the line allows at kBaud, 10 bits a character,
// with the default inter-frame gap before each of the driver's two
// transmissions.
double LineLimitPerSecond(const DriverCase &c);

// Single word read, 120-word block read, 60-double-word block write.
extern const DriverCase kDriverCases[3];

// Parses the case's gate on `host`; exits the program when refused.
integration::DriverHost::Gate ParseGate(integration::DriverHost &host, const DriverCase &c);

// The median of `values` (reordered).
double Median(double *values, int count);

} // namespace bench
