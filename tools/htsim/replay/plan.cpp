#include "replay/plan.h"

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

// The station and the body of a telegram STX "0" [office] loop unit "0000"
// body checksum CR; false for any other frame.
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

} // namespace

ReplayPlan BuildReplayPlan(const TraceFile &trace) {
    ReplayPlan plan;
    plan.monotonic = trace.monotonic;
    const TraceEvent *lastObservable = nullptr;
    const TraceEvent *lastFrame = nullptr;
    const TraceEvent *lastAny = nullptr;
    bool transactionStart = true;
    bool opened = false;
    bool lastWasEot = false;
    const std::vector<TraceEvent> &events = trace.events;
    for (size_t i = 0; i < events.size(); ++i) {
        const TraceEvent &event = events[i];
        switch (event.kind) {
        case TraceEventKind::Open:
            if (plan.opens++ == 0) {
                plan.baud = event.number;
                plan.format = event.format;
                plan.timeoutMs = event.timeoutMs;
                plan.gapMs = event.gapMs;
            }
            opened = true;
            transactionStart = true;
            break;
        case TraceEventKind::Attempt:
            transactionStart = transactionStart || event.number == 1;
            break;
        case TraceEventKind::Purge:
            // What the driver read since its frame and now discards.
            if (!plan.steps.empty()) {
                for (ReplayAnswer &answer : plan.steps.back().answers) {
                    answer.purged = true;
                }
            }
            break;
        case TraceEventKind::Driver: {
            ReplayStep step;
            step.line = event.line;
            step.bytes = event.bytes;
            // A write that the trace shows in pieces is one frame: the
            // driver writes each frame with one call.
            while (i + 1 < events.size() && events[i + 1].kind == TraceEventKind::Driver &&
                   !step.bytes.empty() && step.bytes.back() != kCr) {
                step.bytes += events[++i].bytes;
            }
            step.timed = lastObservable != nullptr && !transactionStart && trace.monotonic;
            step.sinceLast = lastObservable != nullptr ? Between(*lastObservable, event) : 0;
            step.afterEot = lastWasEot;
            step.afterOpen = opened && !plan.steps.empty();
            StationAddress station;
            std::string body;
            if (TelegramParts(step.bytes, station, body)) {
                bool known = false;
                for (const StationAddress &s : plan.stations) {
                    known = known || s == station;
                }
                if (!known) {
                    plan.stations.push_back(station);
                }
            }
            plan.steps.push_back(step);
            lastObservable = &event;
            lastFrame = &event;
            transactionStart = false;
            opened = false;
            lastWasEot = false;
            break;
        }
        case TraceEventKind::Controller: {
            ReplayAnswer answer;
            answer.line = event.line;
            answer.bytes = event.bytes;
            if (lastFrame == nullptr) {
                plan.leading.push_back(answer);
            } else {
                answer.delay = Between(*lastFrame, event);
                plan.steps.back().answers.push_back(answer);
            }
            lastObservable = &event;
            lastWasEot = !event.bytes.empty() && event.bytes.back() == kCr &&
                         event.bytes.find(kEot) != std::string::npos;
            break;
        }
        case TraceEventKind::TimeOut:
        case TraceEventKind::Other:
            break;
        }
        lastAny = &event;
        if (lastFrame != nullptr && !plan.steps.empty() && lastAny != nullptr) {
            plan.steps.back().tail = Between(*lastFrame, *lastAny);
        }
    }
    return plan;
}

std::string HostPlanText(const TraceFile &trace, const ReplayPlan &plan) {
    static const char *const kMemoryNames[] = {"BX", "BY", "BR", "BL", "BM", "BT", "",   "",
                                               "WX", "WY", "WR", "WL", "WM", "TC", "DF", "DN"};
    std::string notes;
    bool occupation = false;
    // The gates read, in the order of their first telegram, with the count
    // of telegrams of each (attempts of one transaction counted once).
    std::vector<std::string> gates;
    std::map<std::string, size_t> reads;
    std::vector<std::string> writes;
    long count = 1;
    bool newTransaction = true;
    for (const TraceEvent &event : trace.events) {
        if (event.kind == TraceEventKind::Attempt) {
            newTransaction = event.number == 1;
            continue;
        }
        StationAddress station;
        std::string body;
        if (event.kind != TraceEventKind::Driver || !TelegramParts(event.bytes, station, body)) {
            continue;
        }
        if (!newTransaction) {
            continue;
        }
        newTransaction = false;
        if (body == "1601") {
            occupation = true;
            continue;
        }
        if (body == "1701" || body == "1600") {
            continue;
        }
        size_t index = 0;
        while (index < plan.stations.size() && !(plan.stations[index] == station)) {
            ++index;
        }
        unsigned long command = 0, memory = 0, address = 0, elements = 0;
        if (!HexField(body, 0, 2, command) || !HexField(body, 2, 2, memory) ||
            !HexField(body, 4, 6, address) || !HexField(body, 10, 2, elements) || memory > 15 ||
            kMemoryNames[memory][0] != 'W' || address > 0xFFFFF || index >= 26) {
            notes += "# line " + std::to_string(event.line) +
                     ": no gate derived from this telegram; add it by hand\n";
            continue;
        }
        char gate[16];
        std::snprintf(gate, sizeof gate, "%c%s%05lX", static_cast<char>('A' + index),
                      kMemoryNames[memory], address);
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
            writes.push_back(std::string(gate) + values);
            continue;
        }
        if (elements > 1) {
            count = static_cast<long>(elements);
        }
        if (reads[gate]++ == 0) {
            gates.push_back(gate);
        }
    }
    std::string text = "# the INT file (save as replay.INT)\n";
    if (plan.gapMs >= 0) {
        text += "IFG = " + std::to_string(plan.gapMs) + "\n";
    }
    text += occupation ? "OCCUPATION = YES\n" : "OCCUPATION = NO\n";
    for (size_t i = 0; i < plan.stations.size() && i < 26; ++i) {
        char line[32];
        const StationAddress &s = plan.stations[i];
        if (s.office >= 0) {
            std::snprintf(line, sizeof line, "%c : %02X %02X %02X\n", static_cast<char>('A' + i),
                          s.loop, s.unit, s.office);
        } else {
            std::snprintf(line, sizeof line, "%c : %02X %02X\n", static_cast<char>('A' + i), s.loop,
                          s.unit);
        }
        text += line;
    }
    std::string common = "htpoll --int replay.INT -p PORT";
    if (plan.timeoutMs > 0) {
        common += " -t " + std::to_string(plan.timeoutMs);
    }
    if (plan.baud > 0) {
        common += " -b " + std::to_string(plan.baud);
    }
    text += "# the host (PORT: the line htsim --replay prints)\n";
    size_t polls = 0;
    for (const std::string &gate : gates) {
        polls = std::max(polls, reads[gate]);
    }
    if (!gates.empty()) {
        std::string line = common;
        if (count > 1) {
            line += " -c " + std::to_string(count);
        }
        if (polls > 1) {
            line += " -n " + std::to_string(polls) + " -r 0";
        }
        for (const std::string &gate : gates) {
            line += " " + gate;
        }
        text += line + "\n";
    }
    for (const std::string &write : writes) {
        text += common + " " + write + "\n";
    }
    return text + notes;
}

} // namespace htsim
