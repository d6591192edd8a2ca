// What a replay does, worked out from a trace before the host connects: the
// driver frames to expect, in order, each with the controller lines that
// followed it and their delays, and whether its own timing is compared.
#pragma once

#include "frames.h"
#include "replay/trace_reader.h"
#include "sim_time.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace htsim {

struct ReplayAnswer {
    size_t line = 0;
    std::string bytes;
    Micros delay = 0;    // of its first byte, after the driver frame before it
    Micros spread = 0;   // from its first byte to its last, as recorded
    bool purged = false; // a purge of the driver discarded it
    // Came after the driver had begun its next attempt, before that
    // attempt's frame: the recorded driver read it only after that frame,
    // or its purge discarded it unread. Never sent before the next frame.
    bool afterAttempt = false;
};

// When byte `index` of an answer of `bytes` bytes came, after its first:
// the recorded spread shared out evenly between its first and last byte.
Micros ByteArrival(Micros spread, size_t bytes, size_t index);

struct ReplayStep {
    size_t line = 0;   // of the driver frame
    std::string bytes; // the frame the driver is expected to send
    // Compared with the recording: not the first frame of a transaction
    // (the host's own pace sets that one) and not the first after an open.
    bool timed = false;
    // Recorded time from the last line on the line before it (a frame of
    // the driver or a line of the controller, from its last byte) to this
    // frame.
    Micros sinceLast = 0;
    // The controller's last line before it was an EOT: a NAK instead of an
    // ENQ (or the other way) is then the polling deadline's doing.
    bool afterEot = false;
    // A port open lies between it and the frame before: the host reopened.
    bool afterOpen = false;
    std::vector<ReplayAnswer> answers;
    Micros tail = 0; // recorded time from this frame to the last event after it
};

struct ReplayPlan {
    std::vector<ReplayAnswer> leading; // controller lines before the first driver frame
    // A deque: a long trace's steps grow without a copy of them all.
    std::deque<ReplayStep> steps;
    long baud = 0;
    std::string format;
    long timeoutMs = -1;
    long gapMs = -1;
    size_t opens = 0; // continued opens not counted
    // The session began in an earlier file of a rotated trace: the host
    // occupied its stations there.
    bool continued = false;
    bool monotonic = true;
    std::vector<StationAddress> stations; // addressed by the telegrams, in order
};

ReplayPlan BuildReplayPlan(const TraceFile &trace);

// The station and the body of a telegram STX "0" [office] loop unit "0000"
// body checksum CR ("1701" for a forced release); false for any other frame.
bool TelegramParts(const std::string &frame, StationAddress &station, std::string &body);

// The bodies of the occupation telegrams.
constexpr const char *kForcedReleaseBody = "1701";
constexpr const char *kReadOccupationBody = "1601";
constexpr const char *kReleaseBody = "1600";

// The plan built line by line as the trace is read, so that a replay need
// not hold the trace's lines.
class PlanBuilder {
public:
    void Add(const TraceEvent &event);
    // `monotonic`: every line of the trace had the monotonic stamp.
    ReplayPlan Finish(bool monotonic);

private:
    struct Moment {
        Micros wall = 0;
        Micros monotonic = -1;
    };
    static Micros Since(const Moment &from, const TraceEvent &to);
    void NoteStation(const std::string &frame);
    void AddStep(const TraceEvent &event);

    ReplayPlan plan_;
    Moment lastObservable_; // the last frame either way
    Moment lastFrame_;      // the driver's last frame
    bool observableSeen_ = false;
    bool frameSeen_ = false;
    bool transactionStart_ = true;
    bool opened_ = false;
    bool openSeen_ = false; // an open of either kind
    bool lastWasEot_ = false;
    bool attemptBegun_ = false; // an attempt line since the driver's last frame
    bool piecesOpen_ = false;   // the driver's last line was a frame without its CR
};

// The host side of a trace that came alone: an INT file with the stations
// and the gap, and the htpoll command line that sends the recorded
// telegrams. Text for the support engineer, with notes on what it could not
// derive.
std::string HostPlanText(const TraceFile &trace, const ReplayPlan &plan);

// The host side of every session of a trace (of one port): one INT file
// whose station letters hold for every session, the htpoll runs of each
// session, and a script that replays the trace at `tracePath` session by
// session (`port`: the --replay-port it needs, or "").
struct HostPlan {
    std::string text; // for the support engineer: INT file, commands, notes
    std::string intFile;
    std::string script;
};
HostPlan PlanHostSessions(const std::vector<TraceFile> &sessions, const std::string &tracePath,
                          const std::string &port);

// The same, fed line by line, a session after the other: a long trace is
// planned without holding its lines, only each session's summary.
class SessionPlanner;
struct SessionPlan;
class HostPlanBuilder {
public:
    HostPlanBuilder();
    ~HostPlanBuilder();
    // The lines from here on belong to the next session.
    void StartSession();
    // A line of the session (the first line starts the first session).
    void Add(const TraceEvent &event);
    HostPlan Finish(const std::string &tracePath, const std::string &port);

private:
    struct Session;
    void EndSession();
    void NoteRelease(const TraceEvent &event);
    std::vector<size_t> LetterInReleaseOrder(std::vector<StationAddress> &lettered);

    std::vector<StationAddress> stations_; // by first sight in the whole trace
    std::vector<StationAddress> releases_; // by the first release of each
    std::unique_ptr<SessionPlanner> current_;
    PlanBuilder header_; // fed the session's opens alone
    std::optional<size_t> firstLine_;
    std::vector<Session> sessions_;
};

} // namespace htsim
