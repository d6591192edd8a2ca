// The ports and sessions of a trace: several instances may share one trace
// file, and every open of a port begins a session of the host.
#pragma once

#include "replay/trace_reader.h"

#include <string>
#include <vector>

namespace htsim {

// Numbers the sessions of one port's lines as they come. Each open begins
// the next session, except the first open, to which the lines before it
// belong (a trace begun mid-way), and a continued open, a rotated file's
// repeat of the open line of a port that stayed open: its session goes on.
class SessionCounter {
public:
    // The session (from 1) that `event` belongs to.
    long Take(const TraceEvent &event);
    // The sessions so far: at least 1.
    long Sessions() const { return session_; }

private:
    long session_ = 1;
    bool opened_ = false;
};

// Keeps the lines of one port; false with `error` when the trace has no
// line of it.
bool KeepPort(TraceFile &trace, const std::string &port, std::string &error);

// The sessions, as SessionCounter numbers them.
std::vector<TraceFile> SplitSessions(const TraceFile &trace);

// Keeps the Nth session (from 1); false with `error` when there are fewer.
bool KeepSession(TraceFile &trace, long session, std::string &error);

// "pts/3, pts/4", for the messages.
std::string PortList(const TraceFile &trace);

} // namespace htsim
