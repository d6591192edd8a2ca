/*
 * Narrows a parsed trace to one port or one session, and lists its ports for messages.
 * SessionCounter is the single rule for numbering sessions. SplitSessions feeds it every event in
 * order and groups the events under the numbers it returns. KeepSession picks one group from that
 * split, so the lines before the first open share session 1 with that open.
 */
#include "replay/sessions.h"

#include <algorithm>

namespace htsim {

std::string PortList(const TraceFile &trace) {
    std::string list;
    for (const std::string &port : trace.ports) {
        // Names are joined with ", " in the order of trace.ports, and an empty port name is shown
        // as "(unnamed)".
        list += (list.empty() ? "" : ", ") + (port.empty() ? std::string("(unnamed)") : port);
    }
    return list;
}

bool KeepPort(TraceFile &trace, const std::string &port, std::string &error) {
    if (std::find(trace.ports.begin(), trace.ports.end(), port) == trace.ports.end()) {
        error = "no line of port " + port + " in the trace; it holds " + PortList(trace);
        return false;
    }
    trace.events.erase(
        std::remove_if(trace.events.begin(), trace.events.end(),
                       [&port](const TraceEvent &event) { return event.port != port; }),
        trace.events.end());
    trace.ports = {port};
    return true;
}

// Events must come in trace order. The count rises only on a second or later open that is not
// continued; for example open, frames, open continued, open gives sessions 1, 1, 1, 2.
long SessionCounter::Take(const TraceEvent &event) {
    if (event.kind == TraceEventKind::Open) {
        if (opened_ && !event.continued) {
            ++session_;
        }
        opened_ = true;
    }
    return session_;
}

std::vector<TraceFile> SplitSessions(const TraceFile &trace) {
    std::vector<TraceFile> sessions;
    SessionCounter counter;
    for (const TraceEvent &event : trace.events) {
        const auto session = static_cast<size_t>(counter.Take(event));
        // Session numbers start at 1 and rise by at most one per event, so this adds exactly one
        // TraceFile when the number grows, and the first event always creates session 1.
        while (sessions.size() < session) {
            sessions.emplace_back();
            sessions.back().monotonic = trace.monotonic;
            sessions.back().ports = trace.ports;
        }
        sessions.back().events.push_back(event);
    }
    return sessions;
}

bool KeepSession(TraceFile &trace, long session, std::string &error) {
    std::vector<TraceFile> sessions = SplitSessions(trace);
    // A session of 0 or below is rejected as out of range, just like one past the end.
    if (session < 1 || static_cast<size_t>(session) > sessions.size()) {
        error = "--replay-session " + std::to_string(session) + ": the trace has " +
                std::to_string(sessions.size()) + " session" + (sessions.size() == 1 ? "" : "s") +
                " (opens of the port)";
        return false;
    }
    // Only the events are replaced; trace.ports and trace.monotonic stay as they were.
    trace.events = std::move(sessions[static_cast<size_t>(session) - 1].events);
    return true;
}

} // namespace htsim
