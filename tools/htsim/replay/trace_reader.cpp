#include "replay/trace_reader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace htsim {
namespace {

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
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// "2026-12-12T18:04:05.123Z" in microseconds since the epoch.
bool UtcStamp(const std::string &text, Micros &us) {
    long year, month, day, hour, minute, second, ms;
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
    us = (seconds * 1000 + ms) * 1000;
    return true;
}

// "+5123.456789" in microseconds.
bool MonotonicStamp(const std::string &text, Micros &us) {
    const size_t dot = text.find('.');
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
        if (!std::isdigit(static_cast<unsigned char>(text[i])) ||
            seconds > (INT64_MAX / 10'000'000)) {
            return false;
        }
        seconds = seconds * 10 + (text[i] - '0');
    }
    us = seconds * 1'000'000 + micro;
    return true;
}

// The next field of `line` from `at`, blanks apart.
std::string Field(const std::string &line, size_t &at) {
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
    return end != line.c_str() && std::strncmp(end, " ms ", 4) == 0;
}

void ParseOpen(TraceEvent &event) {
    // open PORT BAUD FORMAT [timeout MS ifg MS] qorht VERSION
    size_t at = 0;
    Field(event.text, at); // "open"
    Field(event.text, at); // the port
    event.number = std::strtol(Field(event.text, at).c_str(), nullptr, 10);
    event.format = Field(event.text, at);
    for (std::string key = Field(event.text, at); !key.empty(); key = Field(event.text, at)) {
        if (key == "timeout") {
            event.timeoutMs = std::strtol(Field(event.text, at).c_str(), nullptr, 10);
        } else if (key == "ifg") {
            event.gapMs = std::strtol(Field(event.text, at).c_str(), nullptr, 10);
        }
    }
}

} // namespace

Micros Between(const TraceEvent &a, const TraceEvent &b) {
    if (a.monotonic >= 0 && b.monotonic >= 0) {
        return b.monotonic - a.monotonic;
    }
    return b.wall - a.wall;
}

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

bool ReadTrace(std::FILE *in, TraceFile &trace, std::string &error) {
    trace = TraceFile{};
    std::string line;
    size_t number = 0;
    bool anyEvent = false;
    int c = 0;
    // Lines are read whole but kept within bounds: the longest trace line is
    // a few kilobytes.
    constexpr size_t kLongestLine = 64 * 1024;
    while ((c = std::fgetc(in)) != EOF || !line.empty()) {
        if (c != EOF && c != '\n') {
            if (line.size() >= kLongestLine) {
                error = "line " + std::to_string(number + 1) + ": longer than " +
                        std::to_string(kLongestLine) + " characters";
                return false;
            }
            line += static_cast<char>(c);
            continue;
        }
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string current = line;
        line.clear();
        if (current.find_first_not_of(" \t") == std::string::npos) {
            if (c == EOF) {
                break;
            }
            continue;
        }
        auto fail = [&error, number](const std::string &reason) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        };
        if (HtsimLogLine(current)) {
            return fail("an htsim --trace log, not a driver trace: record the driver's side with "
                        "QORHT_TRACE=FILE");
        }
        TraceEvent event;
        event.line = number;
        if (!UtcStamp(current, event.wall) || current.size() < 25 || current[24] != ' ') {
            return fail("no UTC time stamp (2026-12-12T18:04:05.123Z) at the start");
        }
        size_t at = 24;
        std::string marker = Field(current, at);
        if (!marker.empty() && marker[0] == '+') {
            if (!MonotonicStamp(marker, event.monotonic)) {
                return fail("monotonic stamp \"" + marker + "\" not +seconds.micros");
            }
            marker = Field(current, at);
        }
        if (marker != "->" && marker != "<-" && marker != "==") {
            event.port = marker;
            marker = Field(current, at);
        }
        if (marker != "->" && marker != "<-" && marker != "==") {
            return fail("no direction (->, <- or ==) after the time stamp");
        }
        if (event.monotonic < 0) {
            trace.monotonic = false;
        }
        std::string rest = at + 1 < current.size() ? current.substr(at + 1) : "";
        if (marker == "==") {
            event.text = rest;
            if (rest.compare(0, 5, "open ") == 0) {
                event.kind = TraceEventKind::Open;
                ParseOpen(event);
            } else if (rest.compare(0, 8, "attempt ") == 0) {
                event.kind = TraceEventKind::Attempt;
                event.number = std::strtol(rest.c_str() + 8, nullptr, 10);
            } else if (rest.compare(0, 6, "purge ") == 0) {
                event.kind = TraceEventKind::Purge;
                event.number = std::strtol(rest.c_str() + 6, nullptr, 10);
            }
            trace.events.push_back(event);
            anyEvent = true;
        } else {
            // A read that timed out: " [time-out]" or " [time-out +T]" ends
            // the line, or stands alone.
            TraceEvent timeOut = event;
            timeOut.kind = TraceEventKind::TimeOut;
            bool timedOut = false;
            const size_t mark = rest.rfind("[time-out");
            if (marker == "<-" && mark != std::string::npos && !rest.empty() &&
                rest.back() == ']' && (mark == 0 || rest[mark - 1] == ' ')) {
                const std::string when = rest.substr(mark + 9, rest.size() - mark - 10);
                if (!when.empty() &&
                    !(when[0] == ' ' && MonotonicStamp(when.substr(1), timeOut.monotonic))) {
                    return fail("time-out mark \"" + rest.substr(mark) + "\" not understood");
                }
                timedOut = true;
                rest.resize(mark == 0 ? 0 : mark - 1);
            }
            if (!rest.empty()) {
                event.kind = marker == "->" ? TraceEventKind::Driver : TraceEventKind::Controller;
                UnescapeTraceText(rest, event.bytes);
                trace.events.push_back(event);
            }
            if (timedOut) {
                trace.events.push_back(timeOut);
            }
            anyEvent = true;
        }
        if (c == EOF) {
            break;
        }
    }
    if (!anyEvent) {
        error = "line " + std::to_string(number) + ": no line of a driver trace in the file";
        return false;
    }
    return true;
}

} // namespace htsim
