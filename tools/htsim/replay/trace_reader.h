// Reading a driver's line trace (QORHT_TRACE) for a replay: every line
// becomes an event with its trace line number, its time and, for frames,
// its bytes. Both forms of the trace are read: the older one with the UTC
// stamp only (milliseconds), the newer one with the monotonic microseconds
// and the port. The "== last byte" line that follows an answer which came
// over a while is no event of its own: it gives that answer its spread.
#pragma once

#include "sim_time.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace htsim {

enum class TraceEventKind {
    Open,       // == open PORT BAUD FORMAT [timeout MS ifg MS] qorht VERSION [continued]
    Attempt,    // == attempt N
    Purge,      // == purge N bytes
    Driver,     // -> bytes the driver sent
    Controller, // <- bytes the driver received
    TimeOut,    // a read of the driver that ended at its time-out
    Other,      // another "==" line, kept for its line number
};

struct TraceEvent {
    TraceEventKind kind = TraceEventKind::Other;
    size_t line = 0;       // in the trace file, from 1
    Micros wall = 0;       // UTC stamp, in microseconds (millisecond steps)
    Micros monotonic = -1; // -1 in the older form
    std::string port;      // "" in the older form
    std::string bytes;     // Driver and Controller
    // Controller: from its first byte to its last, when the "== last byte"
    // line after it says so; 0 when they came at once (or an older trace).
    Micros spread = 0;
    std::string text;    // what follows "==", for Open and Other
    long number = 0;     // the attempt, the purged count, the open's baud
    long timeoutMs = -1; // Open, when the trace names them
    long gapMs = -1;
    std::string format; // Open: "7E1"
    // Open: a rotated file's repeat of the open line of a port that stayed
    // open; its session began in an earlier file.
    bool continued = false;
};

struct TraceFile {
    std::vector<TraceEvent> events;
    bool monotonic = true; // every line has the monotonic stamp
    // The ports the lines name, in the order of their first line ("" for
    // the older form, which names none).
    std::vector<std::string> ports;
    // The last line, cut off inside, that --replay-truncated left out; 0
    // when the trace ends with a whole line.
    size_t truncatedLine = 0;
};

struct TraceReadOptions {
    // A last line without its end is left out instead of refused.
    bool allowTruncated = false;
};

// What a cut-off trace is refused with.
constexpr const char *kTruncatedReason = "the trace ends inside a line (truncated?)";

// Time from `a` to `b`: on the monotonic clock when both have it, else on
// the UTC stamps.
Micros Between(const TraceEvent &a, const TraceEvent &b);

// The bytes a trace shows: <STX> and the other names, <XX> in hex.
bool UnescapeTraceText(const std::string &text, std::string &bytes);

// Reads the trace; false with `error` ("line N: reason") when a line is
// neither blank nor a line of the driver's trace, when the file is an htsim
// log, when it ends inside a line, or when its times or numbers cannot be
// a driver's: a monotonic stamp that runs backwards on one port, an answer
// later than the open line's time-out and gap allow, a number that
// overflows.
bool ReadTrace(std::FILE *in, TraceFile &trace, std::string &error,
               const TraceReadOptions &options = {});

// The same, handing each event to `sink` as it is read instead of keeping
// it in `trace.events` (which stays empty): a long trace need not be held.
using TraceSink = std::function<void(const TraceEvent &)>;
bool ReadTraceStream(std::FILE *in, TraceFile &trace, const TraceSink &sink, std::string &error,
                     const TraceReadOptions &options = {});

} // namespace htsim
