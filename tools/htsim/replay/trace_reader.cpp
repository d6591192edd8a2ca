/*
 * Parses a driver trace line by line into TraceEvents and hands each to a sink as soon as it is
 * ready, without keeping the file. ReadTraceStream cuts the stream into bounded lines and passes
 * each to TraceLines::Take, which checks the UTC stamp, the optional monotonic stamp, the port and
 * the direction before building events. Add checks an answer's delay against the port's last open
 * line. Emit holds each answer back until the next line, so that a following "last byte" line can
 * set its spread. Per-port state lives in a map keyed by port name, and ReadTrace collects the
 * sink's events into the TraceFile.
 */
#include "replay/trace_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace htsim {
namespace {

// Reads exactly `count` unsigned decimal digits starting at `at`; for example "2026" at 0 gives
// 2026. It fails when the text is too short or a character is not a digit.
bool Digits(const std::string &text, size_t at, size_t count, long &value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Moves January and February to the end of the previous year, so that a leap day falls last in
    // the shifted year. For example, 1970-01-01 becomes 1969 month 1, which gives era 4, dayOfYear
    // 306, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // An era is a block of 400 years, floored for negative years.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// "2026-12-12T18:04:05.123Z" in microseconds since the epoch.
bool UtcStamp(const std::string &text, Micros &us) {
    long year, month, day, hour, minute, second, ms;
    // The stamp has a fixed layout of 24 characters with its separators at fixed positions;
    // whatever follows index 23 is left to the caller.
    if (text.size() < 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z' ||
        !Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) ||
        !Digits(text, 17, 2, second) || !Digits(text, 20, 3, ms) || month < 1 || month > 12 ||
        day < 1 || day > 31) {
        return false;
    }
    const int64_t seconds =
        ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    // For example, 1970-01-01T00:00:01.500Z gives 1 second and 500 ms, so 1,500,000 microseconds.
    us = (seconds * 1000 + ms) * 1000;
    return true;
}

// The largest count of seconds whose microseconds still fit the clock.
constexpr Micros kMaxStampSeconds = (INT64_MAX - 999'999) / 1'000'000;

// "+5123.456789" in microseconds; false for another form or a count of
// seconds that overflows.
bool MonotonicStamp(const std::string &text, Micros &us) {
    const size_t dot = text.find('.');
    // Needs at least one digit between '+' and the dot and exactly six after the dot; for example
    // "+5.000250" gives 5,000,250 us.
    if (text.size() < 4 || text[0] != '+' || dot == std::string::npos || dot < 2 ||
        text.size() - dot - 1 != 6) {
        return false;
    }
    long micro = 0;
    if (!Digits(text, dot + 1, 6, micro)) {
        return false;
    }
    Micros seconds = 0;
    for (size_t i = 1; i < dot; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        const int digit = text[i] - '0';
        // Checked before the multiplication, so seconds never passes kMaxStampSeconds, and seconds
        // times one million plus up to 999,999 micros stays within int64.
        if (seconds > (kMaxStampSeconds - digit) / 10) {
            return false;
        }
        seconds = seconds * 10 + digit;
    }
    us = seconds * 1'000'000 + micro;
    return true;
}

// A decimal count from 0 to `most`, digits only.
bool Count(const std::string &text, long most, long &value) {
    // At most 12 digits keeps the long long accumulation far from overflow before it is compared
    // with `most`.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    long long number = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number > most) {
        return false;
    }
    value = static_cast<long>(number);
    return true;
}

// The next field of `line` from `at`, blanks apart.
std::string Field(const std::string &line, size_t &at) {
    // Splits on spaces only. It leaves `at` at the space after the field, or at the end. When only
    // spaces remain it returns an empty string, which callers treat as the end of the fields.
    const size_t begin = line.find_first_not_of(' ', at);
    if (begin == std::string::npos) {
        at = line.size();
        return "";
    }
    size_t end = line.find(' ', begin);
    at = end == std::string::npos ? line.size() : end;
    return line.substr(begin, at - begin);
}

// An htsim --trace line: "%12.3f ms %-4s %s".
bool HtsimLogLine(const std::string &line) {
    char *end = nullptr;
    std::strtod(line.c_str(), &end);
    // Recognises the other log by a leading number followed by " ms ", so that it can be refused
    // with its own message.
    return end != line.c_str() && std::strncmp(end, " ms ", 4) == 0;
}

// The driver writes the line's speed as 16 bits, the time-out and the gap
// as 32.
constexpr long kMostBaud = 65535;
constexpr long kMostMs = 4294967295L;

// "open PORT BAUD FORMAT [timeout MS ifg MS] qorht VERSION [continued]";
// false with the reason for a number out of range.
bool ParseOpen(TraceEvent &event, std::string &reason) {
    // The first two fields are skipped unchecked and the baud goes into event.number. The rest are
    // words in any order: unknown ones are passed over, while "timeout" and "ifg" each consume the
    // next field, which must be a count.
    size_t at = 0;
    Field(event.text, at); // "open"
    Field(event.text, at); // the port
    const std::string baud = Field(event.text, at);
    if (!Count(baud, kMostBaud, event.number)) {
        reason = "baud rate \"" + baud + "\" not a number up to " + std::to_string(kMostBaud);
        return false;
    }
    event.format = Field(event.text, at);
    for (std::string key = Field(event.text, at); !key.empty(); key = Field(event.text, at)) {
        // Once any field reads "continued", the flag stays set, wherever that field stands.
        event.continued = event.continued || key == "continued";
        if (key != "timeout" && key != "ifg") {
            continue;
        }
        const std::string value = Field(event.text, at);
        // The time-out goes to timeoutMs and the gap to gapMs. If a key repeats, the later value
        // wins; if a key has no value, the empty field fails Count.
        if (!Count(value, kMostMs, key == "timeout" ? event.timeoutMs : event.gapMs)) {
            reason = key + " \"" + value + "\" not a number of milliseconds up to " +
                     std::to_string(kMostMs);
            return false;
        }
    }
    return true;
}

} // namespace

// A negative monotonic stamp marks a line without one. The monotonic difference is used only when
// both lines carry a stamp; otherwise the wall-clock difference is used, which may be negative if
// the clock stepped.
Micros Between(const TraceEvent &a, const TraceEvent &b) {
    if (a.monotonic >= 0 && b.monotonic >= 0) {
        return b.monotonic - a.monotonic;
    }
    return b.wall - a.wall;
}

// Turns escaped text back into bytes: the named codes are tried first, then <hh> with two hex
// digits, and any other '<' is kept as a literal. It always returns true.
bool UnescapeTraceText(const std::string &text, std::string &bytes) {
    static const struct {
        const char *name;
        char byte;
    } kNames[] = {{"<STX>", 0x02}, {"<EOT>", 0x04}, {"<ENQ>", 0x05},
                  {"<ACK>", 0x06}, {"<NAK>", 0x15}, {"<CR>", 0x0D}};
    bytes.clear();
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '<') {
            bytes += text[i++];
            continue;
        }
        bool named = false;
        for (const auto &entry : kNames) {
            const size_t length = std::strlen(entry.name);
            if (text.compare(i, length, entry.name) == 0) {
                bytes += entry.byte;
                i += length;
                named = true;
                break;
            }
        }
        if (named) {
            continue;
        }
        // The check i + 3 < size keeps the index of the closing '>' in range; for example "<1b>"
        // yields byte 0x1B and advances four characters.
        if (i + 3 < text.size() && text[i + 3] == '>' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            bytes += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 4;
            continue;
        }
        // The older trace wrote "<" as itself.
        bytes += text[i++];
    }
    return true;
}

namespace {

// Without the open line's time-out (the older form), an answer may come
// this long after the driver's own line before it.
constexpr Micros kLatestAnswerUnknown = 24LL * 3600 * 1000 * kMillisecond;

// What the reader keeps of each port while it goes through the lines.
struct PortState {
    // The value -1 means no stamp yet, so the port's first monotonic stamp always passes the
    // backwards check.
    Micros lastMonotonic = -1;
    size_t lastMonotonicLine = 0;
    bool ownSeen = false;
    // Kept without bytes or text, since only its stamps and line number are read later.
    TraceEvent own; // the driver's last line of its own: a frame, a time-out, an event
    // The upper bound on the delay from `own` to an answer; each open line of the port sets it
    // again.
    Micros latestAnswer = kLatestAnswerUnknown;
};

// The event the driver writes after an answer whose last byte came later
// than its first, stamped with the last byte's arrival.
constexpr char kLastByteEvent[] = "last byte";

// Builds the events of one read. It holds references to the caller's TraceFile, sink and error
// string, so it must not outlive them.
class TraceLines {
public:
    TraceLines(TraceFile &trace, const TraceSink &sink, std::string &error)
        : trace_(trace), sink_(sink), error_(error) {}
    size_t Events() const { return events_; }

    // One whole line of the file; false with the error set.
    bool Take(const std::string &line, size_t number);
    // Hands on what is still held back; at the end of the file.
    void Finish() { Release(); }

private:
    bool Fail(size_t number, const std::string &reason) {
        error_ = "line " + std::to_string(number) + ": " + reason;
        return false;
    }
    bool Add(TraceEvent event, PortState &port);
    // An answer (with the time-out of its line) is held back until the next
    // line, which may give its last byte.
    void Emit(TraceEvent event);
    void Release() {
        // Held events reach the sink in the order they were held: the answer, then its time-out if
        // one followed.
        for (const TraceEvent &event : held_) {
            sink_(event);
        }
        held_.clear();
    }
    bool TakeLastByte(const TraceEvent &event, const PortState &port);
    PortState &Port(const std::string &name) {
        // A port seen for the first time is appended to trace_.ports, so that list keeps the order
        // of first appearance while the map is sorted by name.
        auto found = ports_.find(name);
        if (found == ports_.end()) {
            trace_.ports.push_back(name);
            found = ports_.emplace(name, PortState{}).first;
        }
        return found->second;
    }

    TraceFile &trace_;
    const TraceSink &sink_;
    std::string &error_;
    size_t events_ = 0;
    std::map<std::string, PortState> ports_;
    // Holds at most two events, an answer and the time-out built from the same trace line.
    std::vector<TraceEvent> held_;
};

std::string Seconds(Micros us, int decimals = 3) {
    char text[40];
    // For example, 1,500,000 us prints as "1.500 s".
    std::snprintf(text, sizeof text, "%.*f s", decimals, static_cast<double>(us) / 1e6);
    return text;
}

bool TraceLines::Add(TraceEvent event, PortState &port) {
    // An answer is measured from the driver's previous line of the same port; before any such line
    // there is nothing to measure from.
    if (event.kind == TraceEventKind::Controller && port.ownSeen) {
        const Micros after = Between(port.own, event);
        if (after > port.latestAnswer) {
            return Fail(event.line, "an answer " + Seconds(after) + " after the driver's line " +
                                        std::to_string(port.own.line) +
                                        ", later than the open line's time-out and gap allow (" +
                                        Seconds(port.latestAnswer) + " at most)");
        }
    }
    if (event.kind != TraceEventKind::Controller) {
        // Every line that is not an answer, opens and time-outs included, becomes the reference
        // for later answers.
        port.own = event;
        port.own.bytes.clear();
        port.own.text.clear();
        port.ownSeen = true;
    }
    if (event.kind == TraceEventKind::Open) {
        // For example, timeout 500 and ifg 20 allow 1.520 s after the driver's line: both values
        // plus one second. An open without both values restores the 24-hour bound.
        port.latestAnswer =
            event.timeoutMs >= 0 && event.gapMs >= 0
                ? (event.timeoutMs + event.gapMs) * kMillisecond + 1000 * kMillisecond
                : kLatestAnswerUnknown;
    }
    Emit(std::move(event));
    return true;
}

void TraceLines::Emit(TraceEvent event) {
    ++events_;
    const bool answer = event.kind == TraceEventKind::Controller;
    // A time-out from the same trace line as the held answer stays with it, so a last-byte line
    // after it can still reach the answer. Any other event first releases what is held.
    const bool itsTimeOut =
        event.kind == TraceEventKind::TimeOut && !held_.empty() && held_.back().line == event.line;
    if (!itsTimeOut) {
        Release();
    }
    if (answer || itsTimeOut) {
        held_.push_back(std::move(event));
    } else {
        // Lines that are not answers go out right after the release, so the sink sees the events
        // in line order.
        sink_(event);
    }
}

// The driver writes the line with the answer's own, in one write: it follows
// the answer of its port directly. Elsewhere it is kept as another event.
bool TraceLines::TakeLastByte(const TraceEvent &event, const PortState &port) {
    // With nothing held, or with a held answer of another port, the line is not tied to an answer
    // and is passed on as an Other event.
    if (held_.empty() || held_.front().port != event.port) {
        TraceEvent other = event;
        other.kind = TraceEventKind::Other;
        Emit(std::move(other));
        return true;
    }
    TraceEvent &answer = held_.front();
    const Micros spread = std::max<Micros>(0, Between(answer, event));
    // Each byte comes within the time-out after the one before it.
    const Micros latest = port.latestAnswer * static_cast<Micros>(answer.bytes.size());
    if (spread > latest) {
        return Fail(event.line, "the last byte of the answer at line " +
                                    std::to_string(answer.line) + " " + Seconds(spread) +
                                    " after its first, later than the open line's time-out "
                                    "and gap allow for " +
                                    std::to_string(answer.bytes.size()) + " bytes (" +
                                    Seconds(latest) + " at most)");
    }
    // The spread is written into the held answer before the release, so the sink receives it
    // together with the answer. The last-byte line itself is never emitted.
    answer.spread = spread;
    Release();
    return true;
}

bool TraceLines::Take(const std::string &current, size_t number) {
    // The other log is recognised before the stamp check, so that its lines get their own message.
    if (HtsimLogLine(current)) {
        return Fail(number, "an htsim --trace log, not a driver trace: record the driver's side "
                            "with QORHT_TRACE=FILE");
    }
    TraceEvent event;
    event.line = number;
    // After the 24-character stamp come an optional "+seconds.micros", an optional port, the
    // direction and then the rest. Field starts at index 24, the space.
    if (!UtcStamp(current, event.wall) || current.size() < 25 || current[24] != ' ') {
        return Fail(number, "no UTC time stamp (2026-12-12T18:04:05.123Z) at the start");
    }
    size_t at = 24;
    std::string marker = Field(current, at);
    if (!marker.empty() && marker[0] == '+') {
        if (!MonotonicStamp(marker, event.monotonic)) {
            return Fail(number, "monotonic stamp \"" + marker +
                                    "\" not +seconds.micros (or too large a number)");
        }
        marker = Field(current, at);
    }
    // A field that is not a direction is taken as the port name; lines without one belong to the
    // empty port.
    if (marker != "->" && marker != "<-" && marker != "==") {
        event.port = marker;
        marker = Field(current, at);
    }
    if (marker != "->" && marker != "<-" && marker != "==") {
        return Fail(number, "no direction (->, <- or ==) after the time stamp");
    }
    PortState &port = Port(event.port);
    // A single line without a monotonic stamp marks the whole trace as not monotonic.
    if (event.monotonic < 0) {
        trace_.monotonic = false;
    } else {
        // Wall-clock stamps may step; the monotonic clock of one port never
        // runs backwards.
        if (event.monotonic < port.lastMonotonic) {
            return Fail(number, "monotonic stamp runs backwards: " + Seconds(event.monotonic, 6) +
                                    " after " + Seconds(port.lastMonotonic, 6) + " at line " +
                                    std::to_string(port.lastMonotonicLine) + " of the same port");
        }
        port.lastMonotonic = event.monotonic;
        port.lastMonotonicLine = number;
    }
    // The rest starts one character past the space after the direction, and is empty when nothing
    // follows the direction.
    std::string rest = at + 1 < current.size() ? current.substr(at + 1) : "";
    if (marker == "==") {
        event.text = rest;
        std::string reason;
        if (rest.compare(0, 5, "open ") == 0) {
            event.kind = TraceEventKind::Open;
            if (!ParseOpen(event, reason)) {
                return Fail(number, reason);
            }
        } else if (rest.compare(0, 8, "attempt ") == 0) {
            event.kind = TraceEventKind::Attempt;
            if (!Count(rest.substr(8), INT32_MAX, event.number)) {
                return Fail(number, "attempt \"" + rest.substr(8) + "\" not a number");
            }
        } else if (rest == kLastByteEvent) {
            // A last-byte line is never added, so it never becomes the port's own line.
            return TakeLastByte(event, port);
        } else if (rest.compare(0, 6, "purge ") == 0) {
            event.kind = TraceEventKind::Purge;
            // The count ends at the next space or at the end of the text; when no space follows,
            // npos minus 6 takes the rest of the text.
            const std::string count = rest.substr(6, rest.find(' ', 6) - 6);
            if (!Count(count, INT32_MAX, event.number)) {
                return Fail(number, "purge count \"" + count + "\" not a number");
            }
        }
        return Add(std::move(event), port);
    }
    // A read that timed out: " [time-out]" or " [time-out +T]" ends the
    // line, or stands alone.
    TraceEvent timeOut = event;
    timeOut.kind = TraceEventKind::TimeOut;
    bool timedOut = false;
    // rfind takes the last mark, and the mark must end the text and stand at its start or after a
    // space. Earlier bytes that happen to read "[time-out" stay bytes.
    const size_t mark = rest.rfind("[time-out");
    if (marker == "<-" && mark != std::string::npos && !rest.empty() && rest.back() == ']' &&
        (mark == 0 || rest[mark - 1] == ' ')) {
        // This is the text between "[time-out" and the closing bracket. It is either empty, or a
        // space and a monotonic stamp that replaces the time-out's own; for example " +12.000500"
        // gives 12,000,500 us.
        const std::string when = rest.substr(mark + 9, rest.size() - mark - 10);
        if (!when.empty() &&
            !(when[0] == ' ' && MonotonicStamp(when.substr(1), timeOut.monotonic))) {
            return Fail(number, "time-out mark \"" + rest.substr(mark) + "\" not understood");
        }
        timedOut = true;
        // Cuts off the mark and the space before it, leaving only the bytes.
        rest.resize(mark == 0 ? 0 : mark - 1);
    }
    if (rest.empty() && !timedOut) {
        return Fail(number, "no bytes after the direction");
    }
    if (!rest.empty()) {
        // The bytes are added before the time-out, so the answer is held first and the time-out,
        // with the same line number, joins it in Emit.
        event.kind = marker == "->" ? TraceEventKind::Driver : TraceEventKind::Controller;
        UnescapeTraceText(rest, event.bytes);
        if (!Add(std::move(event), port)) {
            return false;
        }
    }
    return !timedOut || Add(std::move(timeOut), port);
}

} // namespace

// Collects every event the stream reader hands on. ReadTraceStream resets the trace first, so
// trace.events is set after it returns, and on failure it holds the events read so far.
bool ReadTrace(std::FILE *in, TraceFile &trace, std::string &error,
               const TraceReadOptions &options) {
    std::vector<TraceEvent> events;
    const bool read = ReadTraceStream(
        in, trace, [&events](const TraceEvent &event) { events.push_back(event); }, error, options);
    trace.events = std::move(events);
    return read;
}

bool ReadTraceStream(std::FILE *in, TraceFile &trace, const TraceSink &sink, std::string &error,
                     const TraceReadOptions &options) {
    // Resets the whole TraceFile, so a reused one keeps nothing from an earlier read.
    trace = TraceFile{};
    TraceLines lines(trace, sink, error);
    // Lines are read whole but kept within bounds: the longest trace line is
    // a few kilobytes.
    constexpr size_t kLongestLine = 64 * 1024;
    std::string line;
    size_t number = 0;
    for (;;) {
        line.clear();
        int c = 0;
        // Reads one byte at a time without locking the stream. A line that would pass the limit
        // fails the whole read rather than being split.
        while ((c = getc_unlocked(in)) != EOF && c != '\n') {
            if (line.size() >= kLongestLine) {
                error = "line " + std::to_string(number + 1) + ": longer than " +
                        std::to_string(kLongestLine) + " characters";
                return false;
            }
            line += static_cast<char>(c);
        }
        // EOF with nothing pending is the normal end. A read error also breaks out of the loop,
        // and it is reported below.
        if (c == EOF && (line.empty() || std::ferror(in) != 0)) {
            break;
        }
        ++number;
        // A last line without a newline is dropped with its number recorded when allowTruncated is
        // set; otherwise the read fails.
        if (c == EOF) {
            // The driver ends every line it writes: this one was cut off.
            if (options.allowTruncated) {
                trace.truncatedLine = number;
                break;
            }
            error = "line " + std::to_string(number) + ": " + kTruncatedReason;
            return false;
        }
        // A trailing carriage return is dropped. Blank or whitespace-only lines are skipped but
        // still counted in `number`.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        if (!lines.Take(line, number)) {
            return false;
        }
    }
    if (std::ferror(in) != 0) {
        error =
            "reading stopped after line " + std::to_string(number) + ": " + std::strerror(errno);
        return false;
    }
    // An answer still held at the end of the file is released here, since no next line will
    // release it.
    lines.Finish();
    // A file that has only blank lines emits no event and fails.
    if (lines.Events() == 0) {
        error = "line " + std::to_string(number) + ": no line of a driver trace in the file";
        return false;
    }
    return true;
}

} // namespace htsim
