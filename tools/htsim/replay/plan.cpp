#include "replay/plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace htsim {
namespace {

bool HexField(const std::string &text, size_t at, size_t count, unsigned long &value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

// The answers in the order the driver read them, latest first.
template <typename Visit> void LatestAnswersFirst(ReplayPlan &plan, Visit visit) {
    for (size_t step = plan.steps.size(); step-- > 0;) {
        std::vector<ReplayAnswer> &answers = plan.steps[step].answers;
        for (size_t i = answers.size(); i-- > 0;) {
            if (!visit(answers, i)) {
                return;
            }
        }
    }
    for (size_t i = plan.leading.size(); i-- > 0;) {
        if (!visit(plan.leading, i)) {
            return;
        }
    }
}

// The driver discards `count` bytes: the last ones it read, whatever frame
// they followed (bytes read ahead before the driver's last frame count as
// well). A line of which only the end was discarded is split: its start
// was taken as part of an answer.
void MarkPurged(ReplayPlan &plan, size_t count) {
    LatestAnswersFirst(plan, [&count](std::vector<ReplayAnswer> &answers, size_t i) {
        if (count == 0 || answers[i].purged) {
            return false; // what an earlier purge discarded was counted then
        }
        ReplayAnswer &answer = answers[i];
        if (answer.bytes.size() <= count) {
            count -= answer.bytes.size();
            answer.purged = true;
            return true;
        }
        // Each part keeps the times its bytes came at.
        const size_t kept = answer.bytes.size() - count;
        const Micros keptEnd = ByteArrival(answer.spread, answer.bytes.size(), kept - 1);
        const Micros discardedStart = ByteArrival(answer.spread, answer.bytes.size(), kept);
        ReplayAnswer discarded = answer;
        discarded.bytes = answer.bytes.substr(kept);
        discarded.purged = true;
        discarded.delay = answer.delay + discardedStart;
        discarded.spread = answer.spread - discardedStart;
        answer.bytes.resize(kept);
        answer.spread = keptEnd;
        answers.insert(answers.begin() + static_cast<long>(i) + 1, discarded);
        count = 0;
        return false;
    });
}

} // namespace

Micros ByteArrival(Micros spread, size_t bytes, size_t index) {
    if (bytes < 2 || spread <= 0) {
        return 0;
    }
    // In long double: a spread of hours times a long frame overflows 64 bits.
    return static_cast<Micros>(static_cast<long double>(spread) * static_cast<long double>(index) /
                               static_cast<long double>(bytes - 1));
}

bool TelegramParts(const std::string &frame, StationAddress &station, std::string &body) {
    if (frame.size() < 13 || frame[0] != kStx || frame[1] != '0' || frame.back() != kCr) {
        return false;
    }
    // The long header first: a short one never continues like a long one,
    // as its command byte is never 00.
    for (bool withOffice : {true, false}) {
        const size_t header = withOffice ? 12 : 10;
        unsigned long office = 0, loop = 0, unit = 0;
        const size_t at = withOffice ? 4 : 2;
        if (frame.size() < header + 3 || frame.compare(header - 4, 4, "0000") != 0 ||
            (withOffice && !HexField(frame, 2, 2, office)) || !HexField(frame, at, 2, loop) ||
            !HexField(frame, at + 2, 2, unit)) {
            continue;
        }
        station.loop = static_cast<uint8_t>(loop);
        station.unit = static_cast<uint8_t>(unit);
        station.office = withOffice ? static_cast<int>(office) : -1;
        body = frame.substr(header, frame.size() - header - 3);
        return true;
    }
    return false;
}

void PlanBuilder::Add(const TraceEvent &event) {
    const bool continued = piecesOpen_ && event.kind == TraceEventKind::Driver;
    piecesOpen_ = false;
    switch (event.kind) {
    case TraceEventKind::Open:
        if (!openSeen_) {
            plan_.baud = event.number;
            plan_.format = event.format;
            plan_.timeoutMs = event.timeoutMs;
            plan_.gapMs = event.gapMs;
            plan_.continued = event.continued;
        }
        openSeen_ = true;
        // A continued open is a rotated file's header: the port stayed
        // open, the host did not reopen it.
        if (!event.continued) {
            ++plan_.opens;
            opened_ = true;
            transactionStart_ = true;
        }
        break;
    case TraceEventKind::Attempt:
        transactionStart_ = transactionStart_ || event.number == 1;
        attemptBegun_ = frameSeen_;
        break;
    case TraceEventKind::Purge:
        MarkPurged(plan_, static_cast<size_t>(event.number));
        break;
    case TraceEventKind::Driver:
        if (continued) {
            // A write that the trace shows in pieces is one frame: the
            // driver writes each frame with one call.
            plan_.steps.back().bytes += event.bytes;
            NoteStation(plan_.steps.back().bytes);
        } else {
            AddStep(event);
        }
        piecesOpen_ = plan_.steps.back().bytes.back() != kCr;
        break;
    case TraceEventKind::Controller: {
        ReplayAnswer answer;
        answer.line = event.line;
        answer.bytes = event.bytes;
        answer.spread = event.spread;
        if (!frameSeen_) {
            plan_.leading.push_back(answer);
        } else {
            answer.delay = Since(lastFrame_, event);
            answer.afterAttempt = attemptBegun_;
            plan_.steps.back().answers.push_back(answer);
        }
        // What follows a spread answer is timed from its last byte.
        lastObservable_ = Moment{event.wall + event.spread,
                                 event.monotonic >= 0 ? event.monotonic + event.spread : -1};
        observableSeen_ = true;
        lastWasEot_ = !event.bytes.empty() && event.bytes.back() == kCr &&
                      event.bytes.find(kEot) != std::string::npos;
        break;
    }
    case TraceEventKind::TimeOut:
    case TraceEventKind::Other:
        break;
    }
    if (frameSeen_) {
        plan_.steps.back().tail = Since(lastFrame_, event);
    }
}

Micros PlanBuilder::Since(const Moment &from, const TraceEvent &to) {
    if (from.monotonic >= 0 && to.monotonic >= 0) {
        return to.monotonic - from.monotonic;
    }
    return to.wall - from.wall;
}

// The station a whole telegram addresses, when it is a new one.
void PlanBuilder::NoteStation(const std::string &frame) {
    StationAddress station;
    std::string body;
    if (TelegramParts(frame, station, body) &&
        std::find(plan_.stations.begin(), plan_.stations.end(), station) == plan_.stations.end()) {
        plan_.stations.push_back(station);
    }
}

void PlanBuilder::AddStep(const TraceEvent &event) {
    ReplayStep step;
    step.line = event.line;
    step.bytes = event.bytes;
    step.timed = observableSeen_ && !transactionStart_;
    step.sinceLast = observableSeen_ ? Since(lastObservable_, event) : 0;
    step.afterEot = lastWasEot_;
    step.afterOpen = opened_ && !plan_.steps.empty();
    NoteStation(step.bytes);
    plan_.steps.push_back(std::move(step));
    lastObservable_ = Moment{event.wall, event.monotonic};
    lastFrame_ = lastObservable_;
    observableSeen_ = true;
    frameSeen_ = true;
    transactionStart_ = false;
    opened_ = false;
    lastWasEot_ = false;
    attemptBegun_ = false;
}

ReplayPlan PlanBuilder::Finish(bool monotonic) {
    plan_.monotonic = monotonic;
    if (!monotonic) {
        // The older form's stamps step in milliseconds: nothing is timed.
        for (ReplayStep &step : plan_.steps) {
            step.timed = false;
        }
    }
    return std::move(plan_);
}

ReplayPlan BuildReplayPlan(const TraceFile &trace) {
    PlanBuilder builder;
    for (const TraceEvent &event : trace.events) {
        builder.Add(event);
    }
    return builder.Finish(trace.monotonic);
}

namespace {

// The station the telegram of `event` addresses, when it is a new one.
void AddAddressedStation(const TraceEvent &event, std::vector<StationAddress> &stations) {
    StationAddress station;
    std::string body;
    if (event.kind == TraceEventKind::Driver && TelegramParts(event.bytes, station, body) &&
        std::find(stations.begin(), stations.end(), station) == stations.end()) {
        stations.push_back(station);
    }
}

void AddOnce(std::vector<size_t> &indexes, size_t index) {
    if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
        indexes.push_back(index);
    }
}

std::string Letter(size_t index) {
    return index < 26 ? std::string(1, static_cast<char>('A' + index)) : "?";
}

bool Has(const std::vector<size_t> &indexes, size_t index) {
    return std::find(indexes.begin(), indexes.end(), index) != indexes.end();
}

} // namespace

struct SessionPlan {
    bool occupation = false;
    std::vector<std::string> commands; // htpoll's arguments after the common ones
    std::string notes;
};

// The telegrams of one session, planned line by line. Stations are held by
// their place in `stations` (each telegram's station already in it when the
// telegram comes) and lettered only when the plan is written, since the
// letters follow the releases, which a long trace shows last.
class SessionPlanner {
public:
    explicit SessionPlanner(const std::vector<StationAddress> &stations) : stations_(stations) {}
    void Add(const TraceEvent &event);
    // The htpoll runs; `letterOf` gives each station's letter index by its
    // place in `stations`.
    SessionPlan Finish(const std::vector<size_t> &letterOf) const;

private:
    // A gate without its station's letter: memory name and address, for a
    // write with its values.
    struct Gate {
        size_t station;
        std::string rest;
        size_t line;
    };
    std::string Render(const Gate &gate, const std::vector<size_t> &letterOf,
                       std::string &notes) const;

    const std::vector<StationAddress> &stations_;
    bool occupation_ = false;
    std::string notes_;
    // The gates read, in the order of their first telegram, with the count
    // of telegrams of each (attempts of one transaction counted once).
    std::vector<Gate> gates_;
    std::map<std::pair<size_t, std::string>, size_t> reads_;
    std::vector<Gate> writes_;
    // Stations by their place in `stations`: occupied by the session's own
    // telegrams, read or written, released.
    std::vector<size_t> occupied_, served_, released_;
    long count_ = 1;
    bool newTransaction_ = true;
    bool attemptSeen_ = false;
};

void SessionPlanner::Add(const TraceEvent &event) {
    static const char *const kMemoryNames[] = {"BX", "BY", "BR", "BL", "BM", "BT", "",   "",
                                               "WX", "WY", "WR", "WL", "WM", "TC", "DF", "DN"};
    if (event.kind == TraceEventKind::Attempt) {
        // A rotated file may begin at a later attempt of a transaction: the
        // host sends its telegram all the same.
        newTransaction_ = event.number == 1 || !attemptSeen_;
        attemptSeen_ = true;
        return;
    }
    StationAddress station;
    std::string body;
    if (event.kind != TraceEventKind::Driver || !TelegramParts(event.bytes, station, body)) {
        return;
    }
    if (!newTransaction_) {
        return;
    }
    newTransaction_ = false;
    const size_t index = static_cast<size_t>(
        std::find(stations_.begin(), stations_.end(), station) - stations_.begin());
    // The host releases stations only with read occupation on.
    if (body == kReadOccupationBody || body == kReleaseBody) {
        occupation_ = true;
    }
    if (body == kForcedReleaseBody || body == kReadOccupationBody) {
        AddOnce(occupied_, index);
        return;
    }
    if (body == kReleaseBody) {
        AddOnce(released_, index);
        return;
    }
    AddOnce(served_, index);
    unsigned long command = 0, memory = 0, address = 0, elements = 0;
    // Reads and writes say whether the host used read occupation (40 and
    // 42, else A0 and A2), also where its 1601 lies in an earlier file.
    if (HexField(body, 0, 2, command) && (command == 0x40 || command == 0x42)) {
        occupation_ = true;
    }
    if (!HexField(body, 0, 2, command) || !HexField(body, 2, 2, memory) ||
        !HexField(body, 4, 6, address) || !HexField(body, 10, 2, elements) || memory > 15 ||
        kMemoryNames[memory][0] != 'W' || address > 0xFFFFF) {
        notes_ += "# line " + std::to_string(event.line) +
                  ": no gate derived from this telegram; add it by hand\n";
        return;
    }
    char gate[16];
    std::snprintf(gate, sizeof gate, "%s%05lX", kMemoryNames[memory], address);
    if (command == 0x42 || command == 0xA2) {
        std::string values;
        for (size_t at = 12; at + 4 <= body.size(); at += 4) {
            unsigned long value = 0;
            if (HexField(body, at, 4, value)) {
                char text[16];
                std::snprintf(text, sizeof text, " 0x%04lX", value);
                values += text;
            }
        }
        writes_.push_back(Gate{index, std::string(gate) + values, event.line});
        return;
    }
    if (elements > 1) {
        count_ = static_cast<long>(elements);
    }
    if (reads_[{index, gate}]++ == 0) {
        gates_.push_back(Gate{index, gate, event.line});
    }
}

// The gate with its letter; empty, with a note, when the station has none.
std::string SessionPlanner::Render(const Gate &gate, const std::vector<size_t> &letterOf,
                                   std::string &notes) const {
    const size_t letter = gate.station < letterOf.size() ? letterOf[gate.station] : 26;
    if (letter >= 26) {
        notes += "# line " + std::to_string(gate.line) +
                 ": no gate derived from this telegram; add it by hand\n";
        return "";
    }
    return Letter(letter) + gate.rest;
}

// A rotated file may end inside a station's occupation, before its first
// read (which lies in the next file), or hold the release of a station at
// the session's end without any read of it. A WarmStart of the station
// replays either where nothing else comes first: a session without reads
// or writes, or the releases of a session that a file took up in the
// middle (the replay answers the occupation from memory). One WarmStart
// names one station.
void AddOccupationOnly(SessionPlan &plan, const std::vector<size_t> &occupied,
                       const std::vector<size_t> &served, const std::vector<size_t> &released) {
    std::vector<size_t> unread; // occupied here but not released, then released alone
    for (size_t index : occupied) {
        if (!Has(served, index) && !Has(released, index)) {
            AddOnce(unread, index);
        }
    }
    const size_t occupiedOnly = unread.size();
    for (size_t index : released) {
        if (!Has(served, index) && !Has(occupied, index)) {
            AddOnce(unread, index);
        }
    }
    const bool inOrder = plan.commands.empty() || occupiedOnly == 0;
    if (!unread.empty() && inOrder && unread[0] < 26) {
        const std::string warmStart = " --warm-start " + Letter(unread[0]);
        if (plan.commands.empty()) {
            plan.commands.push_back(warmStart);
        } else {
            plan.commands[0] = warmStart + plan.commands[0];
        }
        unread.erase(unread.begin());
    }
    for (size_t index : unread) {
        plan.notes += "# station " + Letter(index) +
                      " is occupied or released here but neither read nor written, and one "
                      "WarmStart names one station (or would come first): the replay diverges "
                      "there\n";
    }
}

SessionPlan SessionPlanner::Finish(const std::vector<size_t> &letterOf) const {
    SessionPlan plan;
    plan.occupation = occupation_;
    plan.notes = notes_;
    size_t polls = 0;
    std::string gates;
    for (const Gate &gate : gates_) {
        polls = std::max(polls, reads_.at({gate.station, gate.rest}));
        const std::string text = Render(gate, letterOf, plan.notes);
        if (!text.empty()) {
            gates += " " + text;
        }
    }
    if (!gates.empty()) {
        std::string line;
        if (count_ > 1) {
            line += " -c " + std::to_string(count_);
        }
        if (polls > 1) {
            line += " -n " + std::to_string(polls) + " -r 0";
        }
        plan.commands.push_back(line + gates);
    }
    for (const Gate &write : writes_) {
        const std::string text = Render(write, letterOf, plan.notes);
        if (!text.empty()) {
            plan.commands.push_back(" " + text);
        }
    }
    const auto lettered = [&letterOf](const std::vector<size_t> &stations) {
        std::vector<size_t> letters;
        for (size_t station : stations) {
            letters.push_back(station < letterOf.size() ? letterOf[station] : 26);
        }
        return letters;
    };
    AddOccupationOnly(plan, lettered(occupied_), lettered(served_), lettered(released_));
    return plan;
}

namespace {

// Each station's letter is its place.
std::vector<size_t> InPlace(size_t stations) {
    std::vector<size_t> letterOf(stations);
    for (size_t i = 0; i < stations; ++i) {
        letterOf[i] = i;
    }
    return letterOf;
}

SessionPlan PlanSession(const TraceFile &trace, const std::vector<StationAddress> &stations) {
    SessionPlanner planner(stations);
    for (const TraceEvent &event : trace.events) {
        planner.Add(event);
    }
    return planner.Finish(InPlace(stations.size()));
}

std::string IntFileText(long gapMs, bool occupation, const std::vector<StationAddress> &stations) {
    std::string text;
    if (gapMs >= 0) {
        text += "IFG = " + std::to_string(gapMs) + "\n";
    }
    text += occupation ? "OCCUPATION = YES\n" : "OCCUPATION = NO\n";
    for (size_t i = 0; i < stations.size() && i < 26; ++i) {
        char line[32];
        const StationAddress &s = stations[i];
        if (s.office >= 0) {
            std::snprintf(line, sizeof line, "%c : %02X %02X %02X\n", static_cast<char>('A' + i),
                          s.loop, s.unit, s.office);
        } else {
            std::snprintf(line, sizeof line, "%c : %02X %02X\n", static_cast<char>('A' + i), s.loop,
                          s.unit);
        }
        text += line;
    }
    return text;
}

std::string CommonArguments(const ReplayPlan &plan) {
    std::string common;
    if (plan.timeoutMs > 0) {
        common += " -t " + std::to_string(plan.timeoutMs);
    }
    if (plan.baud > 0) {
        common += " -b " + std::to_string(plan.baud);
    }
    return common;
}

// For a session that a rotated file took up in the middle.
std::string ContinuedNote(const ReplayPlan &plan) {
    return plan.continued ? "# the session began in an earlier file of the rotated trace: the "
                            "replay answers the host's occupation of each station before the "
                            "trace shows it\n"
                          : "";
}

// Single quotes for the shell.
std::string Quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

std::string HostPlanText(const TraceFile &trace, const ReplayPlan &plan) {
    const SessionPlan session = PlanSession(trace, plan.stations);
    std::string text = "# the INT file (save as replay.INT)\n" +
                       IntFileText(plan.gapMs, session.occupation, plan.stations) +
                       "# the host (PORT: the line htsim --replay prints)\n";
    for (const std::string &command : session.commands) {
        text += "htpoll --int replay.INT -p PORT" + CommonArguments(plan) + command + "\n";
    }
    return text + ContinuedNote(plan) + session.notes;
}

struct HostPlanBuilder::Session {
    std::unique_ptr<SessionPlanner> planner;
    // The line's settings as the session opened it: a plan without steps,
    // kept without the container a plan's steps need.
    long baud;
    long timeoutMs;
    long gapMs;
    bool continued;
    size_t firstLine;
};

HostPlanBuilder::HostPlanBuilder() = default;
HostPlanBuilder::~HostPlanBuilder() = default;

void HostPlanBuilder::StartSession() {
    EndSession();
    current_ = std::make_unique<SessionPlanner>(stations_);
    header_ = PlanBuilder();
    firstLine_.reset();
}

void HostPlanBuilder::Add(const TraceEvent &event) {
    if (!current_) {
        StartSession();
    }
    if (!firstLine_) {
        firstLine_ = event.line;
    }
    // Placed on first sight: the sessions come in order, so a station keeps
    // the place that its first telegram in the whole trace gives it.
    AddAddressedStation(event, stations_);
    NoteRelease(event);
    current_->Add(event);
    if (event.kind == TraceEventKind::Open) {
        header_.Add(event); // the line's settings; no frame is kept
    }
}

void HostPlanBuilder::NoteRelease(const TraceEvent &event) {
    StationAddress station;
    std::string body;
    if (event.kind == TraceEventKind::Driver && TelegramParts(event.bytes, station, body) &&
        body == kReleaseBody &&
        std::find(releases_.begin(), releases_.end(), station) == releases_.end()) {
        releases_.push_back(station);
    }
}

void HostPlanBuilder::EndSession() {
    if (current_) {
        const ReplayPlan header = header_.Finish(true);
        sessions_.push_back(Session{std::move(current_), header.baud, header.timeoutMs,
                                    header.gapMs, header.continued, firstLine_.value_or(0)});
    }
}

// The host releases its stations as it ends in the order of their letters:
// those the trace releases get the first letters, in the order of the
// releases; a rotated file may end before the releases of the others, which
// come after them. Returns each station's letter index by its place.
std::vector<size_t> HostPlanBuilder::LetterInReleaseOrder(std::vector<StationAddress> &lettered) {
    lettered = releases_;
    for (const StationAddress &station : stations_) {
        if (std::find(lettered.begin(), lettered.end(), station) == lettered.end()) {
            lettered.push_back(station);
        }
    }
    std::vector<size_t> letterOf;
    for (const StationAddress &station : stations_) {
        letterOf.push_back(static_cast<size_t>(
            std::find(lettered.begin(), lettered.end(), station) - lettered.begin()));
    }
    return letterOf;
}

HostPlan HostPlanBuilder::Finish(const std::string &tracePath, const std::string &port) {
    EndSession();
    HostPlan result;
    std::vector<StationAddress> lettered;
    const std::vector<size_t> letterOf = LetterInReleaseOrder(lettered);
    const std::string portOption = port.empty() ? "" : " --replay-port " + Quoted(port);
    std::string commands;
    std::string script = "#!/bin/sh\n"
                         "# Replays the trace session by session: htsim serves one session, "
                         "htpoll sends it.\n"
                         "# usage: replay.sh (HTSIM and HTPOLL name the programs; default on "
                         "the PATH)\n"
                         "set -u\n"
                         "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                         "HTSIM=${HTSIM:-htsim}\n"
                         "HTPOLL=${HTPOLL:-htpoll}\n"
                         "TRACE=" +
                         Quoted(tracePath) +
                         "\n"
                         "worst=0\n"
                         "work=$(mktemp -d) || exit 1\n"
                         "trap 'rm -rf \"$work\"' EXIT\n"
                         "mkfifo \"$work/port\" || exit 1\n"
                         "# session N: htsim replays it; the port it prints goes to htpoll.\n"
                         "serve() {\n"
                         "    \"$HTSIM\" --replay \"$TRACE\"" +
                         portOption +
                         " --replay-session \"$1\" > \"$work/port\" 2> \"$work/report.$1\" &\n"
                         "    sim=$!\n"
                         "    read -r PORT < \"$work/port\"\n"
                         "}\n"
                         "finish() {\n"
                         "    wait \"$sim\"\n"
                         "    status=$?\n"
                         "    echo \"session $1: htsim exit $status\"\n"
                         "    [ \"$status\" -gt \"$worst\" ] && worst=$status\n"
                         "    [ \"$status\" = 0 ] || sed 's/^/  | /' \"$work/report.$1\"\n"
                         "}\n";
    bool occupation = false;
    long gapMs = -1;
    std::string notes;
    for (size_t i = 0; i < sessions_.size(); ++i) {
        ReplayPlan plan;
        plan.baud = sessions_[i].baud;
        plan.timeoutMs = sessions_[i].timeoutMs;
        plan.gapMs = sessions_[i].gapMs;
        plan.continued = sessions_[i].continued;
        const SessionPlan session = sessions_[i].planner->Finish(letterOf);
        const std::string number = std::to_string(i + 1);
        occupation = occupation || session.occupation;
        if (gapMs < 0) {
            gapMs = plan.gapMs;
        } else if (plan.gapMs >= 0 && plan.gapMs != gapMs) {
            notes += "# session " + number + " ran with IFG = " + std::to_string(plan.gapMs) +
                     ", the INT file has the first session's\n";
        }
        const size_t firstLine = sessions_[i].firstLine;
        commands += "# session " + number + " of " + std::to_string(sessions_.size()) +
                    " (trace line " + std::to_string(firstLine) + "): htsim --replay TRACE" +
                    portOption + " --replay-session " + number + "\n";
        script += "serve " + number + "\n";
        if (session.commands.empty()) {
            commands += "# (no telegram to send: this session only polled or timed out)\n";
            script += "finish " + number + "\n";
        }
        for (const std::string &command : session.commands) {
            const std::string arguments = CommonArguments(plan) + command;
            commands += "htpoll --int replay.INT -p PORT" + arguments + "\n";
            script += "\"$HTPOLL\" --int \"$here/replay.INT\" -p \"$PORT\"" + arguments +
                      " > \"$work/host." + number + "\" 2>&1\n";
        }
        if (!session.commands.empty()) {
            script += "finish " + number + "\n";
        }
        if (session.commands.size() > 1) {
            notes += "# session " + number +
                     ": its telegrams need several htpoll runs, each opening the port anew; "
                     "the replay of this session expects one open\n";
        }
        commands += ContinuedNote(plan) + session.notes;
    }
    script += "exit \"$worst\"\n";
    result.intFile = IntFileText(gapMs, occupation, lettered);
    result.script = script;
    result.text = "# the INT file (save as replay.INT)\n" + result.intFile +
                  "# the host, one htpoll run a session (PORT: the line htsim --replay prints)\n" +
                  commands + notes;
    return result;
}

HostPlan PlanHostSessions(const std::vector<TraceFile> &sessions, const std::string &tracePath,
                          const std::string &port) {
    HostPlanBuilder builder;
    for (const TraceFile &session : sessions) {
        builder.StartSession();
        for (const TraceEvent &event : session.events) {
            builder.Add(event);
        }
    }
    return builder.Finish(tracePath, port);
}

} // namespace htsim
