/*
 * Turns htsim's arguments into an Options value and a ParseOutcome. Each argument is matched by
 * name, with an optional "=value" on long options, and its value is checked by a strict parser
 * before it is stored. A repeat is refused unless the option is repeatable. After the loop, rules
 * across options run: --compare stands apart, replay-only options need --replay, simulation
 * options are refused with it, a station is required, and each --ramp or --toggle gate is resolved
 * against the stations. An unknown option gets the nearest known name as a suggestion, found by
 * edit distance.
 */
#include "options.h"

#include "hex.h"
#include "image.h"
#include "mismatch/misread.h"
#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace htsim {
namespace {

// Every integer option goes through ParseDecimal, so all of them share its rules: no blanks, no
// '+', and a minus sign only where the range allows one.
bool ParseInteger(const std::string &text, long long low, long long high, long long &value) {
    return ParseDecimal(text, low, high, value);
}

// Pairs an option name with the Fault it sets. The parse loop, the replay refusal and the typo
// suggestions all read kFaultOptions.
struct FaultOption {
    const char *name;
    Fault fault;
};

// Every entry takes a probability. An option name reaches this table only after all of
// ParseOptions' named branches have failed to match it.
constexpr FaultOption kFaultOptions[] = {
    {"--drop", Fault::Drop},
    {"--corrupt", Fault::Corrupt},
    {"--garbage", Fault::Garbage},
    {"--split", Fault::Split},
    {"--silence", Fault::Silence},
    {"--late", Fault::Late},
    {"--nak", Fault::Nak},
    {"--busy", Fault::Busy},
    {"--extra-eot", Fault::ExtraEot},
    {"--overlong", Fault::Overlong},
};

// Read only by UnknownOption for suggestions; the parse loop matches names in its own branches. A
// new option therefore needs a branch in ParseOptions as well as an entry here.
constexpr const char *kOtherOptions[] = {
    "--help",
    "--trace",
    "--stdin-eof-exits",
    "--station",
    "--device",
    "--image",
    "--baud",
    "--data-bits",
    "--stop-bits",
    "--parity",
    "--host-line",
    "--scan-ms",
    "--split-ms",
    "--late-ms",
    "--seed",
    "--control",
    "--ramp",
    "--toggle",
    "--save-dir",
    "--control-idle-ms",
    "--replay",
    "--replay-continue",
    "--host-plan",
    "--replay-speed",
    "--replay-tolerance-ms",
    "--replay-strict-timing",
    "--replay-truncated",
    "--replay-session",
    "--replay-port",
    "--host-plan-dir",
    "--compare",
};

// Edit distance, for naming the option a typo most likely meant.
size_t Distance(const std::string &a, const std::string &b) {
    // Levenshtein distance with a single row: row[j] is the distance from the first i characters
    // of a to the first j of b. It starts as 0..|b|, the cost of building b's prefixes from an
    // empty string.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j-1 before it is overwritten; that value is
        // the base cost of a substitution.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The smallest of a deletion, an insertion and a substitution, which is free when the
            // characters match. Example: "--sead" against "--seed" needs one substitution, so the
            // result is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// argument is the raw text and goes into the message, while name is only the part before '='. So
// "--sead=3" is reported whole but matched as "--sead".
std::string UnknownOption(const std::string &argument, const std::string &name) {
    std::string message = "unknown option '" + argument + "'";
    std::string best;
    // Only candidates strictly closer than this are kept. On a tie the first one found wins, and
    // kOtherOptions is searched before the fault options.
    size_t bestDistance = 3; // more than two edits away is no typo
    auto consider = [&](const std::string &candidate) {
        const size_t distance = Distance(name, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    };
    for (const char *candidate : kOtherOptions) {
        consider(candidate);
    }
    for (const FaultOption &candidate : kFaultOptions) {
        consider(candidate.name);
    }
    // best is still empty when no candidate came within two edits, and then no suggestion is
    // added.
    if (!best.empty()) {
        message += " (did you mean " + best + "?)";
    }
    return message;
}

// Options that may be given more than once; any other one given twice is
// a mistake on the command line, never silently the last one.
bool Repeatable(const std::string &name) {
    // Repeating --trace or --stdin-eof-exits only sets true again. --station, --ramp and --toggle
    // add to a list on each use. --help and -h are exempted separately in ParseOptions.
    return name == "--station" || name == "--ramp" || name == "--toggle" || name == "--trace" ||
           name == "--stdin-eof-exits";
}

// Why an option of the simulation means nothing to a replay, which takes
// its stations, answers and timing from the trace; "" when it has a meaning.
std::string MeaninglessWithReplay(const std::string &name, bool device) {
    // Line format options are refused only without a device; with --device they still set the real
    // line's format.
    static const char *const kLineFormat[] = {"--baud", "--data-bits", "--parity", "--stop-bits"};
    for (const char *option : kLineFormat) {
        if (name == option && !device) {
            return "the replay plays the recorded timing and paces nothing; the line's format "
                   "is set only on a --device";
        }
    }
    // Fault rates, --seed, --split-ms and --late-ms only shape generated faults, so all of them
    // get the same reason.
    for (const FaultOption &fault : kFaultOptions) {
        if (name == fault.name) {
            return "the replay sends the recorded answers, faults included";
        }
    }
    if (name == "--seed" || name == "--split-ms" || name == "--late-ms") {
        return "the replay sends the recorded answers, faults included";
    }
    if (name == "--scan-ms") {
        return "the replay answers at the recorded delays";
    }
    if (name == "--host-line") {
        return "the replay sends the recorded characters as they were read on the line";
    }
    if (name == "--image" || name == "--save-dir" || name == "--ramp" || name == "--toggle" ||
        name == "--control" || name == "--control-idle-ms") {
        return "the replay's memory is the trace's own and takes no commands";
    }
    if (name == "--stdin-eof-exits") {
        return "the replay ends with the trace, not with standard input";
    }
    // The empty string means the option is allowed with --replay; this covers --device, --trace,
    // --help and the replay options themselves.
    return "";
}

} // namespace

// Options keeps its initialised defaults for anything not given. On BadUsage it may be partly
// filled, and message holds one line of explanation.
ParseOutcome ParseOptions(const std::vector<std::string> &arguments, Options &options,
                          std::string &message) {
    // Separates an explicit --baud from the default, so that a device gets 19200 only when no rate
    // was asked for.
    bool baudGiven = false;
    // Every option name seen. It is used to catch repeats, to detect --replay-speed and
    // --replay-tolerance-ms, whose defaults are not zero, and to drive the replay refusal loop.
    std::set<std::string> given;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool inlineValue = false;
        // Only arguments beginning with "--" are split, at the first '='. "--baud=9600" gives the
        // name "--baud" and the value "9600". "--baud=" gives an empty inline value, which take
        // accepts and the integer parser then refuses.
        if (name.rfind("--", 0) == 0) {
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                inlineValue = true;
            }
        }
        // For options without a value: "--trace=1" is refused rather than ignored.
        auto flag = [&]() {
            if (inlineValue) {
                message = "option " + name + " takes no value";
                return false;
            }
            return true;
        };
        // Takes the inline value, or else consumes the next argument and advances i so the loop
        // skips it. In "--baud --trace", "--trace" becomes the value and then fails to parse as an
        // integer.
        auto take = [&]() {
            if (inlineValue) {
                return true;
            }
            if (i + 1 >= arguments.size()) {
                message = "option " + name + " needs a value";
                return false;
            }
            value = arguments[++i];
            return true;
        };
        // Sets message and returns BadUsage, so each branch can simply return bad(...).
        auto bad = [&](const char *expected) {
            message = "bad value '" + value + "' for " + name + " (expected " + expected + ")";
            return ParseOutcome::BadUsage;
        };
        long long number = 0;
        // The name is recorded before dispatch, even for unknown names, which fail further down.
        // --help and -h are exempted so that "--help --help" still prints the help.
        if (!given.insert(name).second && !Repeatable(name) && name != "--help" && name != "-h") {
            message = "option " + name + " given twice";
            return ParseOutcome::BadUsage;
        }
        // Returns at once, so only arguments before it are checked: "--help --bogus" prints help,
        // while "--bogus --help" is refused.
        if (name == "--help" || name == "-h") {
            return ParseOutcome::Help;
        } else if (name == "--trace") {
            if (!flag()) {
                return ParseOutcome::BadUsage;
            }
            options.trace = true;
        } else if (name == "--stdin-eof-exits") {
            if (!flag()) {
                return ParseOutcome::BadUsage;
            }
            options.stdinEofExits = true;
        } else if (name == "--station") {
            StationAddress station;
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseStationText(value, station)) {
                return bad("LL:UU or LL:UU:OO, two hex digits each");
            }
            // Stations are compared as parsed values, and the message shows the station in
            // StationText's form rather than as typed.
            if (std::find(options.stations.begin(), options.stations.end(), station) !=
                options.stations.end()) {
                message = "station " + StationText(station) + " given twice";
                return ParseOutcome::BadUsage;
            }
            options.stations.push_back(station);
        } else if (name == "--replay") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (value.empty()) {
                return bad("a trace file");
            }
            options.replay = value;
        } else if (name == "--compare") {
            // The next two arguments are taken as they are, even if they begin with "--". The "="
            // form is refused because it could carry only one file name.
            if (inlineValue || i + 2 >= arguments.size()) {
                message = "option --compare needs two trace files";
                return ParseOutcome::BadUsage;
            }
            options.compare = {arguments[i + 1], arguments[i + 2]};
            i += 2;
        } else if (name == "--replay-continue" || name == "--host-plan" ||
                   name == "--replay-strict-timing" || name == "--replay-truncated") {
            if (!flag()) {
                return ParseOutcome::BadUsage;
            }
            (name == "--host-plan"              ? options.hostPlan
             : name == "--replay-strict-timing" ? options.replayStrictTiming
             : name == "--replay-truncated"     ? options.replayTruncated
                                                : options.replayContinue) = true;
        } else if (name == "--replay-session") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // The range starts at 1 because replaySession 0 means every session, and the later
            // checks test != 0.
            if (!ParseInteger(value, 1, 1000000, number)) {
                return bad("a session number from 1, the Nth open of the port");
            }
            options.replaySession = static_cast<long>(number);
        } else if (name == "--replay-port" || name == "--host-plan-dir") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (value.empty()) {
                return bad(name == "--replay-port" ? "a port name as the trace gives it"
                                                   : "a directory");
            }
            (name == "--replay-port" ? options.replayPort : options.hostPlanDir) = value;
        } else if (name == "--replay-speed") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            char *end = nullptr;
            // An empty value would leave end at the terminating '\0' and pass, hence the explicit
            // empty test. The negated range test also refuses NaN.
            const double speed = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(speed >= 0.01 && speed <= 100)) {
                return bad("a factor from 0.01 to 100");
            }
            options.replaySpeed = speed;
        } else if (name == "--replay-tolerance-ms") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseInteger(value, 1, 600000, number)) {
                return bad("milliseconds from 1 to 600000");
            }
            // The value is converted to Micros before the multiplication, which is then done in
            // that type.
            options.replayTolerance = static_cast<Micros>(number) * kMillisecond;
        } else if (name == "--device" || name == "--image") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (value.empty()) {
                return bad("a path");
            }
            (name == "--device" ? options.device : options.image) = value;
        } else if (name == "--save-dir") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (value.empty()) {
                return bad("a directory");
            }
            options.saveDir = value;
        } else if (name == "--control-idle-ms") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // 86400000 ms is one day. Unlike --scan-ms, the range starts at 1, so 0 cannot mean
            // "never close an idle client".
            if (!ParseInteger(value, 1, 86400000, number)) {
                return bad("milliseconds from 1 to 86400000");
            }
            options.controlIdle = number * kMillisecond;
        } else if (name == "--control") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // The upper bound comes from kMaxControlPath, while the error text states 107 as a
            // literal; the two change together.
            if (value.empty() || value.size() > kMaxControlPath) {
                return bad("a socket path of 1 to 107 characters");
            }
            options.control = value;
        } else if (name == "--ramp" || name == "--toggle") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // The spec is only parsed here. Its gate is resolved after the loop, once every
            // --station is known, so the order on the command line does not matter.
            Command mover;
            std::string error;
            if (!(name == "--ramp" ? ParseRampSpec(value, mover, error)
                                   : ParseToggleSpec(value, mover, error))) {
                message = "option " + name + ": " + error;
                return ParseOutcome::BadUsage;
            }
            options.movers.push_back(mover);
        } else if (name == "--baud") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseInteger(value, 1, 4000000, number)) {
                return bad("a rate from 1 to 4000000");
            }
            options.format.baud = static_cast<long>(number);
            baudGiven = true;
        } else if (name == "--data-bits") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseInteger(value, 5, 8, number)) {
                return bad("5 to 8");
            }
            options.format.dataBits = static_cast<int>(number);
        } else if (name == "--stop-bits") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseInteger(value, 1, 2, number)) {
                return bad("1 or 2");
            }
            options.format.stopBits = static_cast<int>(number);
        } else if (name == "--host-line") {
            LineFormat host;
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseHostLine(value, host)) {
                return bad("BAUD:DPS, e.g. 9600:7O1");
            }
            options.hostLine = host;
        } else if (name == "--parity") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // Matching is exact and case-sensitive: "odd" sets 'O', while "Odd" is refused.
            static const std::pair<const char *, char> kParities[] = {
                {"none", 'N'}, {"odd", 'O'}, {"even", 'E'}, {"mark", 'M'}, {"space", 'S'}};
            bool known = false;
            for (const auto &parity : kParities) {
                if (value == parity.first) {
                    options.format.parity = parity.second;
                    known = true;
                }
            }
            if (!known) {
                return bad("none, odd, even, mark or space");
            }
        } else if (name == "--scan-ms" || name == "--split-ms" || name == "--late-ms") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            if (!ParseInteger(value, 0, 600000, number)) {
                return bad("milliseconds from 0 to 600000");
            }
            // One reference serves three options. This range starts at 0, so "--scan-ms 0"
            // switches the turnaround off.
            Micros &target = name == "--scan-ms"    ? options.scanTime
                             : name == "--split-ms" ? options.faults.split
                                                    : options.faults.late;
            target = number * kMillisecond;
        } else if (name == "--seed") {
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            // strtoull would accept "-1" by negating it to a huge value, and it would also skip
            // blanks and a '+'. Requiring a digit first refuses all of these, and errno catches
            // values too large for unsigned long long.
            errno = 0;
            char *end = nullptr;
            const unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || value[0] < '0' || value[0] > '9' || errno != 0 || *end != '\0') {
                return bad("a non-negative integer");
            }
            options.faults.seed = seed;
        } else {
            // The fall-through branch: a fault option, or else an error. The table has no
            // duplicate names, so at most one candidate matches.
            const FaultOption *fault = nullptr;
            for (const FaultOption &candidate : kFaultOptions) {
                if (name == candidate.name) {
                    fault = &candidate;
                }
            }
            if (fault == nullptr) {
                // Text beginning with '-' is treated as a mistyped option. For example, "--sead 3"
                // gives "unknown option '--sead' (did you mean --seed?)". Any other text is a
                // stray word.
                message = name.rfind("-", 0) == 0 ? UnknownOption(arguments[i], name)
                                                  : "unexpected argument '" + arguments[i] +
                                                        "' (options begin with --)";
                return ParseOutcome::BadUsage;
            }
            if (!take()) {
                return ParseOutcome::BadUsage;
            }
            double p = 0;
            if (!ParseProbability(value, p)) {
                return bad("a probability from 0 to 1");
            }
            // Stores the probability under the fault's kind; a repeat of the same fault option has
            // already been refused as given twice.
            options.faults[fault->fault] = p;
        }
    }
    // --compare returns Run before the station and replay checks, so it needs no --station. Only
    // --replay and --station are refused alongside it.
    if (!options.compare.empty()) {
        if (!options.replay.empty() || !options.stations.empty()) {
            message = "--compare stands alone (with --replay-tolerance-ms at most)";
            return ParseOutcome::BadUsage;
        }
        return ParseOutcome::Run;
    }
    // Replay-only options without --replay are refused. The speed and tolerance are looked up in
    // given because their defaults, 1.0 and 20 ms, cannot show whether they were set.
    if (options.replay.empty() &&
        (options.replayContinue || options.hostPlan || given.count("--replay-speed") != 0 ||
         given.count("--replay-tolerance-ms") != 0 || options.replayStrictTiming ||
         options.replayTruncated || options.replaySession != 0 || !options.replayPort.empty() ||
         !options.hostPlanDir.empty())) {
        message = "the replay options need --replay TRACE";
        return ParseOutcome::BadUsage;
    }
    // replaySession is nonzero only when --replay-session was given, since its parser refuses 0.
    if (options.hostPlan && options.replaySession != 0) {
        message = "--host-plan plans every session; no --replay-session with it";
        return ParseOutcome::BadUsage;
    }
    if (!options.hostPlanDir.empty() && !options.hostPlan) {
        message = "--host-plan-dir needs --host-plan";
        return ParseOutcome::BadUsage;
    }
    // given is a std::set, so names are visited in sorted order and the first refused one in that
    // order is reported. Whether a device was given decides if the line format options pass.
    if (!options.replay.empty()) {
        for (const std::string &name : given) {
            const std::string reason = MeaninglessWithReplay(name, !options.device.empty());
            if (!reason.empty()) {
                message = name + " has no meaning with --replay: " + reason;
                return ParseOutcome::BadUsage;
            }
        }
    }
    // --station gets its own check because MeaninglessWithReplay does not cover it.
    if (!options.replay.empty() && !options.stations.empty()) {
        message = "--replay takes the stations from the trace; no --station with it";
        return ParseOutcome::BadUsage;
    }
    // A replay takes its stations from the trace, so only a run without --replay needs a
    // --station.
    if (options.stations.empty() && options.replay.empty()) {
        message = "no station given (e.g. --station 01:02)";
        return ParseOutcome::BadUsage;
    }
    // Moving gates name their station before all stations are known.
    std::vector<Gate> moving;
    for (const Command &mover : options.movers) {
        Gate gate;
        std::string error;
        const char *option = mover.verb == Verb::Ramp ? "--ramp" : "--toggle";
        // Each mover's gate is resolved against the full station list, and an error is reported
        // under the option that gave it.
        if (!ResolveGate(mover.gate, 1, options.stations, gate, error)) {
            message = std::string("option ") + option + ": " + error;
            return ParseOutcome::BadUsage;
        }
        // Gates are compared after resolution, so the same gate named by both a --ramp and a
        // --toggle is refused.
        if (std::find(moving.begin(), moving.end(), gate) != moving.end()) {
            message = std::string("option ") + option + ": a gate that moves already";
            return ParseOutcome::BadUsage;
        }
        moving.push_back(gate);
    }
    // A real device paces itself; only a pseudo-terminal needs htsim's
    // pacing, and only when a rate is asked for.
    if (!options.device.empty() && !baudGiven) {
        // An explicit --baud always wins; without a device, the format's rate stays as it was
        // initialised.
        options.format.baud = 19200;
    }
    return ParseOutcome::Run;
}

// A raw string literal, printed exactly as laid out. The ranges and defaults it states, such as 1
// to 600000 ms and a device at 19200, must be changed together with the parse code above.
std::string HelpText() {
    return R"(usage: htsim --station LL:UU[:OO] [--station ...] [options]
       htsim ctl SOCKET COMMAND...

Simulates H-series controller stations on a serial line. Without --device it
creates a pseudo-terminal and prints its path as the first line of standard
output; the host opens that path.

Stations and line:
  --station LL:UU[:OO]  a station by loop, unit and optional office, two hex
                        digits each (repeatable; at least one)
  --device PATH         serve a real serial device instead of a pseudo-terminal
  --baud N              line speed; on a pseudo-terminal every character then
                        takes its real line time (default: no pacing; a
                        device runs at 19200)
  --data-bits N         5 to 8 (default 7)
  --parity P            none, odd, even, mark or space (default even)
  --stop-bits N         1 or 2 (default 1)
  --host-line BAUD:DPS  the host's UART runs at other settings (9600:7O1):
                        what either end receives is what a UART with its own
                        settings makes of the other's characters (framing and
                        parity errors as NUL), as on a real line; the
                        simulator's own are --baud (default 19200), --data-bits,
                        --parity and --stop-bits
  --scan-ms N           controller turnaround: polls get EOT for N ms after
                        a request is accepted (default 0)
  --image FILE          load memory values from FILE at start, save them on
                        exit; lines "WR 0010 1234" or "BR 00010 1". FILE
                        must be a regular file or not exist yet; a link is
                        followed and stays a link, and the file keeps its mode
  --trace               every frame in and out on standard error
  --control SOCKET      take commands on this Unix socket (and on standard
                        input when it is a terminal); see Control below.
                        The socket is the owner's alone (mode 0600)
  --control-idle-ms N   close a control client that sends nothing for N ms
                        (default 60000); with all 16 places taken, the
                        client idle longest makes room for a new one
  --save-dir DIR        allow "save NAME": NAME, a plain file name, is
                        written in DIR
  --ramp GATE:STEP:MS   add the decimal STEP to a word every MS ms
                        (repeatable), e.g. --ramp WR0010:1:100
  --toggle GATE:MS      flip a bit every MS ms (repeatable),
                        e.g. --toggle 01:03:05/BR00010:500
  --stdin-eof-exits     exit when standard input reaches end of file
  --help                this text

Faults (probability per frame, 0 to 1; default 0):
  --drop P         one character of a frame lost
  --corrupt P      one character of a frame changed (never with a drop)
  --garbage P      junk characters before a frame
  --split P        a pause of --split-ms N (default 50) inside a frame
  --silence P      a telegram or poll goes unanswered
  --late P         a frame held back --late-ms N (default 1500); dropped if
                   the host speaks first
  --nak P          a good telegram refused with a NAK
  --busy P         response code 05 instead of executing the request
  --extra-eot P    1 to 3 EOTs before a ready answer
  --overlong P     600 characters without CR instead of the answer
  --seed N         seed of the fault generator (default 1)

Replay of a driver trace (QORHT_TRACE), instead of --station:
  --replay TRACE   serve the controller's side of the trace: wait for each
                   frame the driver sent, check it, send the recorded answers
                   at their recorded delays; host pauses are not waited out
  --replay-continue  after a divergence answer from memory instead of stopping
  --replay-speed F answer delays divided by F (default 1); timing not compared
  --replay-tolerance-ms N  a driver frame this far off its recorded time is a
                   timing divergence (default 20, at least two character times)
  --replay-strict-timing  a frame off its recorded time ends the replay
                   (default: timing differences are reported and summed up)
  --replay-truncated  replay a trace cut off inside its last line up to its
                   last whole line (default: refused)
  --replay-session N  replay the Nth session alone: from the Nth "== open"
                   of the port to the next
  --replay-port NAME  the port to replay of a trace that holds several
  --host-plan      print the INT file and htpoll command lines, one per
                   session, that send the trace's telegrams, and exit
  --host-plan-dir DIR  with --host-plan, also write DIR/replay.INT and
                   DIR/replay.sh, which replays the trace session by session
  --compare ORIGINAL REPLAYED  compare two driver traces frame for frame (by
                   direction and bytes) and their answer delays; exit 0 when
                   they match within the tolerance, 3 when only delays are
                   beyond it, 1 when frames differ
  Options of the simulation (faults, --seed, --scan-ms, --image, --control,
  and the line's format without --device) are refused with --replay.
  Exit status of a replay: 0 every frame matched on time; 1 a divergence, or
  the host stopped with recorded frames left; 2 a trace that cannot be read;
  3 every frame matched but some off their recorded time.

Control (one line in, one line out: "ok ..." or "error: ..."):
  get GATE [COUNT]      values from GATE on; words in hex, bits 0 or 1
  set GATE VALUE...     values into GATE and the elements after it
  fault [STATION] NAME P  a fault's rate (NAME as the option, no dashes),
                        for every station or for one
  ramp GATE STEP MS, toggle GATE MS, stop GATE   values that move
  stats                 the counters: frames received and served, telegrams
                        refused by reason, faults by kind and per station
  save [NAME]           the memories into the --image file, or into NAME
                        in the --save-dir directory (refused without it)
  port                  the line's device path, as printed at start
GATE is an image file's memory name and a hex address in one word,
optionally after a station and a slash: WR0010, BX00A3, 01:03:05/DF00105.
get and set also take double words LX LY LR LL LM at an even address:
LR0040 is WR0040 (low 16 bits) and WR0041 (high), values up to 8 hex digits.
htsim ctl SOCKET COMMAND... sends one command and prints the answer's text;
it waits up to 2 s for the socket to appear; its exit status is 0 for ok, 1
for an error answer or no connection.

Telegrams are checked as a controller checks them: NAK 02 for a wrong
checksum, 06 for a hex digit in lower case, 03 for a wrong layout, 05 for an
unknown command. The counters are printed on standard error at exit.

Exit status: 0 after SIGTERM, SIGINT or (with --stdin-eof-exits) end of
input; 1 when the line, the image (read at start, written at exit) or the
control socket cannot be used, checked before serving; 2 for bad usage, a
station given twice included.

Example:
  htsim --station 01:02 --station 01:03:05 --baud 19200 --trace \
        --corrupt 0.05 --seed 7 --image plc.img --control /tmp/plc.sock
  htsim ctl /tmp/plc.sock set WR0010 1234
)";
}

} // namespace htsim
