/*
 * Parses each QORHT_TRACE line (wall-clock stamp, monotonic offset, port, marker, text) and keeps
 * one PortState per port name, turning its frames and "==" events into calls on the LineStats
 * object. Line dispatches "==" lines to Event, "->" driver frames to DriverFrame, and "<-"
 * controller frames to ControllerFrame once a time-out mark is cut off. ControllerFrame and
 * DataFrame set the outcome of the attempt under way, but a failure reaches the statistics only
 * through EndTransaction. That happens when a new transaction begins in Event, or when an attempt
 * at or beyond the twelfth times out. NewFile sets header_, so that open lines repeated at the
 * start of a rotated file are passed over.
 */
#include "watch/trace_feed.h"

#include <cstdlib>
#include <cstring>

namespace htpoll {
namespace watch {
namespace {

constexpr char kStx = 0x02;
constexpr char kEot = 0x04;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kCr = 0x0D;
// The transaction engine's most attempts, and EOT answers to the polls of one.
constexpr int kMaxAttempts = 12;
constexpr int kMaxEots = 10;

// Days since 1970-01-01 for a Gregorian date, counted in 400-year eras of 146097 days with the
// year starting in March, so a leap day falls last. Traced for 1970-01-01: y=1969, era=4, yoe=369,
// doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads exactly `count` decimal digits and is false on a non-digit or at the end of the text. A
// count of 0 succeeds with 0.
bool Digits(const std::string &text, size_t at, size_t count, int64_t &value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "2026-12-12T18:04:05.123Z" in milliseconds since 1970.
bool WallMs(const std::string &line, int64_t &ms) {
    int64_t y, mo, d, h, mi, s, milli;
    if (line.size() < 24 || line[4] != '-' || line[7] != '-' || line[10] != 'T' ||
        line[19] != '.' || line[23] != 'Z' || !Digits(line, 0, 4, y) || !Digits(line, 5, 2, mo) ||
        !Digits(line, 8, 2, d) || !Digits(line, 11, 2, h) || !Digits(line, 14, 2, mi) ||
        !Digits(line, 17, 2, s) || !Digits(line, 20, 3, milli)) {
        return false;
    }
    // For example, "1970-01-01T00:00:01.500Z" gives 0 days and so 1500 ms.
    ms = (((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s) * 1000 + milli;
    return true;
}

// "+5123.456789" in microseconds.
bool MonotonicUs(const std::string &field, int64_t &us) {
    // Exactly six digits must follow the dot. For example, "+5123.456789" gives
    // 5123*1000000+456789 = 5123456789 us.
    const size_t dot = field.find('.');
    int64_t seconds = 0, micros = 0;
    if (field.size() < 3 || field[0] != '+' || dot == std::string::npos ||
        field.size() - dot - 1 != 6 || !Digits(field, 1, dot - 1, seconds) ||
        !Digits(field, dot + 1, 6, micros)) {
        return false;
    }
    us = seconds * 1000000 + micros;
    return true;
}

// Like Digits, but hexadecimal in either case.
bool HexAt(const std::string &bytes, size_t at, size_t count, unsigned &value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= bytes.size()) {
            return false;
        }
        const char c = bytes[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// STX, text, two checksum digits, CR: the digits hold the sum of the text.
bool ChecksumHolds(const std::string &frame) {
    if (frame.size() < 4 || frame[0] != kStx || frame.back() != kCr) {
        return false;
    }
    unsigned given = 0;
    if (!HexAt(frame, frame.size() - 3, 2, given)) {
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < frame.size(); ++i) {
        sum += static_cast<unsigned char>(frame[i]);
    }
    return (sum & 0xFF) == given;
}

} // namespace

// Named tokens are tried first, then <XX> with two hex digits. For example, "<STX>01<1F>" gives
// 0x02 '0' '1' 0x1F. A '<' that starts neither, as in "<ZZ>", is kept as it stands.
std::string TraceBytes(const std::string &text) {
    static const struct {
        const char *name;
        char byte;
    } kNames[] = {{"<STX>", kStx}, {"<EOT>", kEot}, {"<ENQ>", 0x05},
                  {"<ACK>", kAck}, {"<NAK>", kNak}, {"<CR>", kCr}};
    std::string bytes;
    for (size_t i = 0; i < text.size();) {
        bool named = false;
        if (text[i] == '<') {
            for (const auto &entry : kNames) {
                const size_t length = std::strlen(entry.name);
                if (text.compare(i, length, entry.name) == 0) {
                    bytes += entry.byte;
                    i += length;
                    named = true;
                    break;
                }
            }
            unsigned value = 0;
            // The closing '>' must lie inside the text before the two digits are read.
            if (!named && i + 3 < text.size() && text[i + 3] == '>' &&
                HexAt(text, i + 1, 2, value)) {
                bytes += static_cast<char>(value);
                i += 4;
                named = true;
            }
        }
        if (!named) {
            bytes += text[i++];
        }
    }
    return bytes;
}

bool IsContinuedOpen(const std::string &text) {
    static const std::string kMark = " continued";
    return text.rfind("open ", 0) == 0 && text.size() > kMark.size() &&
           text.compare(text.size() - kMark.size(), kMark.size(), kMark) == 0;
}

// With an office, the layout is STX '0', office at 2, loop at 4, unit at 6, "0000" at 8 and the
// task at 12. Without one, loop is at 2, unit at 4, "0000" at 6 and the task at 10. For example,
// STX "00102" "0000" "1601"... gives "01.02", task "1601" and position 9.
bool TelegramStation(const std::string &bytes, std::string &station, std::string &task,
                     size_t &responsePosition) {
    // The long header (with an office) first, as the decoder does: a short
    // one never has "0000" where a long one has it.
    for (bool withOffice : {true, false}) {
        const size_t body = withOffice ? 12 : 10;
        if (bytes.size() < body + 7 || bytes[0] != kStx || bytes[1] != '0' ||
            bytes.compare(body - 4, 4, "0000") != 0) {
            continue;
        }
        unsigned office = 0, loop = 0, unit = 0;
        const size_t at = withOffice ? 4 : 2;
        if ((withOffice && !HexAt(bytes, 2, 2, office)) || !HexAt(bytes, at, 2, loop) ||
            !HexAt(bytes, at + 2, 2, unit)) {
            continue;
        }
        // Two-digit hex values keep "XX.XX.XX" at 8 characters plus the terminator.
        char text[16];
        if (withOffice) {
            std::snprintf(text, sizeof text, "%02X.%02X.%02X", office, loop, unit);
        } else {
            std::snprintf(text, sizeof text, "%02X.%02X", loop, unit);
        }
        station = text;
        task = bytes.substr(body, 4);
        responsePosition = withOffice ? 11 : 9;
        return true;
    }
    return false;
}

bool TraceFeed::Line(const std::string &raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    int64_t wallMs = 0;
    int64_t us = 0;
    // stamp, +monotonic, port, marker, text
    const size_t monotonicEnd = line.find(' ', 25);
    const size_t portEnd =
        monotonicEnd == std::string::npos ? monotonicEnd : line.find(' ', monotonicEnd + 1);
    const size_t markerEnd = portEnd == std::string::npos ? portEnd : line.find(' ', portEnd + 1);
    if (!WallMs(line, wallMs) || line.size() < 26 || line[24] != ' ' ||
        markerEnd == std::string::npos || !MonotonicUs(line.substr(25, monotonicEnd - 25), us)) {
        ++skipped_;
        return false;
    }
    const std::string port = line.substr(monotonicEnd + 1, portEnd - monotonicEnd - 1);
    const std::string marker = line.substr(portEnd + 1, markerEnd - portEnd - 1);
    const std::string text = line.substr(markerEnd + 1);
    if (marker != "==" && marker != "->" && marker != "<-") {
        ++skipped_;
        return false;
    }
    ++lines_;
    // A port's state is created at its first line and kept for the whole run.
    PortState &state = ports_[port];
    const bool open = marker == "==" && text.rfind("open ", 0) == 0;
    // A rotation's repeat of the open line of a port that stays open: marked
    // "continued", or in a file of an older driver the open lines that
    // begin a new file for a port already seen at work.
    if (IsContinuedOpen(text) || (header_ && open && state.attempt > 0)) {
        return true;
    }
    // Any line that is not an open event ends the header. Skipped lines return before this point
    // and so leave it set.
    header_ = header_ && open;
    if (marker == "==") {
        Event(port, state, text, wallMs);
    } else if (marker == "->") {
        DriverFrame(port, state, TraceBytes(text), us, wallMs);
    } else {
        // "[time-out]" alone, or " [time-out +T]" after what came.
        std::string rest = text;
        // For example, "<ACK> [time-out +2.0]" leaves rest "<ACK>", and "[time-out]" leaves rest
        // empty.
        const size_t mark = rest.rfind("[time-out");
        const bool timedOut = mark != std::string::npos && !rest.empty() && rest.back() == ']' &&
                              (mark == 0 || rest[mark - 1] == ' ');
        if (timedOut) {
            rest.resize(mark == 0 ? 0 : mark - 1);
        }
        if (!rest.empty()) {
            ControllerFrame(port, state, TraceBytes(rest), us, wallMs);
        }
        // The data frame stopped before its CR, so its outcome is Length.
        if (timedOut && state.partialReply) {
            // The data frame stopped before its CR.
            state.partialReply = false;
            state.outcome = FailureKind::Length;
        }
        // Only a time-out with nothing received counts as no answer to the driver's last frame.
        if (timedOut && rest.empty() && state.awaitingReply) {
            state.awaitingReply = false;
            state.outcome = FailureKind::NoAnswer;
        }
        // No attempt follows the last one to end the transaction in Event, so it is ended here.
        if (timedOut && state.attempt >= kMaxAttempts && state.underWay && !state.succeeded) {
            EndTransaction(port, state);
        }
    }
    return true;
}

void TraceFeed::Event(const std::string &port, PortState &state, const std::string &text,
                      int64_t wallMs) {
    if (text.rfind("open ", 0) == 0) {
        // A port opened again: the next attempt 1 ends what was under way.
        stats_.Open(port);
    } else if (text.rfind("attempt ", 0) == 0) {
        // A missing or non-numeric count reads as 0 and so begins a new transaction.
        const int attempt = std::atoi(text.c_str() + 8);
        // A later attempt with nothing under way (the trace was joined in the middle) also begins
        // a transaction. A retry is counted only once a telegram has named the transaction's
        // station.
        if (attempt <= 1 || !state.underWay) {
            EndTransaction(port, state);
            state.underWay = true;
            state.counted = false;
            state.succeeded = false;
        } else if (state.counted) {
            stats_.Retry(port, state.station);
        }
        state.attempt = attempt;
        state.outcome = FailureKind::None;
        state.awaitingReply = false;
        state.partialReply = false;
        state.eots = 0;
        (void)wallMs;
    } else if (text.rfind("purge ", 0) == 0) {
        stats_.Purge(port, std::strtoull(text.c_str() + 6, nullptr, 10));
    } else if (text.rfind("not sent ", 0) == 0) {
        state.outcome = FailureKind::NotSent;
        state.awaitingReply = false;
    } else if (text.rfind("lost ", 0) == 0) {
        stats_.PortLost(port);
        state.outcome = FailureKind::PortGone;
        state.awaitingReply = false;
    }
}

void TraceFeed::DriverFrame(const std::string &port, PortState &state, const std::string &bytes,
                            int64_t us, int64_t wallMs) {
    if (bytes.empty()) {
        return;
    }
    // A driver frame means the gathered rest will not come. DataFrame then finds no CR and sets
    // Checksum, which the NAK test below leaves in place.
    if (state.partialReply) {
        state.partialReply = false;
        DataFrame(state);
    }
    if (bytes[0] == kStx) {
        std::string station, task;
        size_t position = 9;
        if (TelegramStation(bytes, station, task, position)) {
            state.station = station;
            state.responsePosition = position;
            // Each transaction is counted once, at its first telegram that names a station.
            if (state.underWay && !state.counted) {
                stats_.Transaction(port, station, wallMs);
                state.counted = true;
            }
            // The set only grows, so a second first-attempt read occupation of the same station on
            // this port is a re-occupation.
            if (task == "1601" && state.attempt <= 1) {
                if (!state.occupied.insert(station).second) {
                    stats_.Reoccupation(port, station);
                }
            }
        }
    } else if (bytes[0] == kNak && state.outcome == FailureKind::None) {
        // The driver refuses an answer it could not take.
        state.outcome = FailureKind::Length;
    }
    if (!state.station.empty()) {
        stats_.FrameSent(port, state.station);
    }
    // Every driver frame, polls and acknowledgements included, starts the wait that the reply time
    // measures.
    state.awaitingReply = true;
    state.sentUs = us;
}

void TraceFeed::ControllerFrame(const std::string &port, PortState &state, const std::string &bytes,
                                int64_t us, int64_t wallMs) {
    if (state.partialReply) {
        // The rest of a data frame that came after a pause.
        state.reply += bytes;
        // Line passes only non-empty text, so the reply is never empty here.
        if (state.reply.back() == kCr) {
            state.partialReply = false;
            DataFrame(state);
        }
        return;
    }
    if (!state.station.empty()) {
        stats_.FrameReceived(port, state.station);
        if (state.awaitingReply) {
            // For example, sent at +5123.456789 and answered at +5123.506789, the reply time is
            // 0.05 s.
            stats_.Reply(port, state.station, static_cast<double>(us - state.sentUs) / 1e6, wallMs);
        }
    }
    state.awaitingReply = false;
    switch (bytes[0]) {
    case kAck:
        break;
    case kEot:
        // The count is reset by each attempt line, so the tenth EOT within one attempt marks the
        // station busy.
        if (++state.eots >= kMaxEots) {
            state.outcome = FailureKind::Busy;
        }
        break;
    case kNak:
        state.outcome = FailureKind::Nak;
        break;
    case kStx:
        state.reply = bytes;
        if (bytes.back() == kCr) {
            DataFrame(state);
        } else {
            state.partialReply = true;
        }
        break;
    default:
        state.outcome = FailureKind::Other;
        break;
    }
}

// Checks run in order: checksum, then two hex digits at responsePosition with at least seven bytes
// from there. A code of 00 succeeds and clears an earlier outcome of the attempt. 04 is
// OccupationLost, 05 is Busy, and any other code is ResponseCode.
void TraceFeed::DataFrame(PortState &state) {
    const std::string &frame = state.reply;
    unsigned code = 0;
    if (frame.back() != kCr || !ChecksumHolds(frame)) {
        state.outcome = FailureKind::Checksum;
    } else if (!HexAt(frame, state.responsePosition, 2, code) ||
               frame.size() < state.responsePosition + 7) {
        state.outcome = FailureKind::Length;
    } else if (code == 0) {
        state.outcome = FailureKind::None;
        state.succeeded = true;
    } else {
        state.outcome = code == 4   ? FailureKind::OccupationLost
                        : code == 5 ? FailureKind::Busy
                                    : FailureKind::ResponseCode;
    }
}

// A failure is reported only for a counted transaction that did not succeed, and an outcome of
// None is reported as Other. The flags are cleared each time, so a second call reports nothing.
void TraceFeed::EndTransaction(const std::string &port, PortState &state) {
    if (state.underWay && state.counted && !state.succeeded) {
        stats_.Failure(port, state.station,
                       state.outcome == FailureKind::None ? FailureKind::Other : state.outcome);
    }
    state.underWay = false;
    state.counted = false;
    state.succeeded = false;
}

} // namespace watch
} // namespace htpoll
