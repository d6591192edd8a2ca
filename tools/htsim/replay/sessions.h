// The ports and sessions of a trace: several instances may share one trace
// file, and every open of a port begins a session of the host.
#pragma once

#include "replay/trace_reader.h"

#include <string>
#include <vector>

namespace htsim {

// Keeps the lines of one port; false with `error` when the trace has no
// line of it.
bool KeepPort(TraceFile &trace, const std::string &port, std::string &error);

// The sessions: each from an open of the port to the next. Lines before
// the first open (a trace begun mid-way) belong to the first session.
std::vector<TraceFile> SplitSessions(const TraceFile &trace);

// Keeps the Nth session (from 1); false with `error` when there are fewer.
bool KeepSession(TraceFile &trace, long session, std::string &error);

// "pts/3, pts/4", for the messages.
std::string PortList(const TraceFile &trace);

} // namespace htsim
