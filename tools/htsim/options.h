// htsim's command line.
#pragma once

#include "control.h"
#include "faults.h"
#include "frames.h"
#include "line.h"
#include "sim_time.h"

#include <optional>
#include <string>
#include <vector>

namespace htsim {

struct Options {
    std::vector<StationAddress> stations;
    std::string device; // empty: a new pseudo-terminal
    LineFormat format;
    // --host-line: the host's UART settings, when they differ from `format`
    // on purpose (a pseudo-terminal would not show the difference).
    std::optional<LineFormat> hostLine;
    Micros scanTime = 0;
    std::string image;
    bool trace = false;
    bool stdinEofExits = false;
    FaultRates faults;
    std::string control;                       // the control socket's path; empty: none
    Micros controlIdle = 60000 * kMillisecond; // a silent control client is closed after it
    std::string saveDir;                       // where "save NAME" writes; empty: refused
    std::vector<Command> movers;               // --ramp and --toggle, checked against the stations
    // Replay of a driver trace: the stations then come from the trace.
    std::string replay;          // the trace; empty: no replay
    bool replayContinue = false; // after a divergence, answer from memory
    bool hostPlan = false;       // print the host's side of the trace and exit
    double replaySpeed = 1.0;    // answer delays divided by this
    Micros replayTolerance = 20 * kMillisecond;
    bool replayStrictTiming = false;  // a frame off its recorded time ends the replay
    bool replayTruncated = false;     // a trace cut inside its last line replays up to it
    long replaySession = 0;           // 0: every session; N: the Nth open of the port
    std::string replayPort;           // the port of a trace that holds several
    std::string hostPlanDir;          // --host-plan-dir: the plan's INT file and script
    std::vector<std::string> compare; // --compare ORIGINAL REPLAYED: two traces
};

// The longest control socket path a Unix socket address holds.
constexpr size_t kMaxControlPath = 107;

enum class ParseOutcome { Run, Help, BadUsage };

// On BadUsage `message` holds one line saying what is wrong.
ParseOutcome ParseOptions(const std::vector<std::string> &arguments, Options &options,
                          std::string &message);
std::string HelpText();

} // namespace htsim
