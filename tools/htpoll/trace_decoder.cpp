/*
 * Turns the lines of a serial-line trace into one readable description per frame, for two forms:
 * an ISO-stamped line with a direction marker, and htsim's "ms in/out" line. Decode takes a line's
 * time and direction, cuts off a trailing time-out note, turns the visible text back into bytes
 * with Bytes, and hands them to Frame. Frame chooses by the first byte and sends STX frames to
 * Telegram when they go toward the controller and to Reply when they come from it. Telegram leaves
 * the reply's code position, the data kind and the element count in the decoder for the Reply and
 * Values that follow, and Decode keeps the last frame time for the deltas, so one decoder must see
 * the lines in their order. DecodeTrace runs a whole stream through one decoder, passes htpoll's
 * own output through, and names the lines it cannot read.
 */
#include "trace_decoder.h"

#include "terminal_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace htpoll {
namespace {

// These are the line's control bytes; Bytes and Visible turn them into and out of their <NAME>
// forms.
constexpr char kStx = 0x02, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kNak = 0x15, kCr = 0x0D;

// The memory types by the code a telegram carries (bit areas 00 to 05, words
// 08 to 0C, TC, DF, DN); double words go as the word area of their letter.
const char *MemoryCode(unsigned code) {
    static const char *const kNames[] = {"BX", "BY", "BR", "BL", "BM", "BT", "?06", "?07",
                                         "WX", "WY", "WR", "WL", "WM", "TC", "DF",  "DN"};
    // Codes 6 and 7 name no area, and any code from 16 up shows as ?.
    return code < 16 ? kNames[code] : "?";
}

const char *NakCodeText(unsigned code) {
    static const char *const kTexts[] = {"(dumy) no error", "parity error",     "sum check error",
                                         "framing error",   "overrun error",    "protocol error",
                                         "ASCII error",     "RCV buffer error", "RCV time-out"};
    return code < 9 ? kTexts[code] : "unknown code";
}

// Reads exactly count hex digits from pos, in either case, so "1a" gives 26. It fails when the
// digits run past the end or one of them is not hex, and value then holds whatever was read so
// far.
bool Hex(const std::string &text, size_t pos, size_t count, unsigned &value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c)) {
            return false;
        }
        value = value * 16 +
                static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return true;
}

// "checksum 0A good" or "checksum 0B bad (sum 0A)" of an STX frame.
std::string Checksum(const std::string &frame) {
    size_t n = frame.size();
    unsigned given = 0;
    // A frame ends in two checksum digits and a CR, so fewer than 4 bytes leave no room for the
    // STX, the digits and the CR.
    if (n < 4 || frame[n - 1] != kCr || !Hex(frame, n - 3, 2, given)) {
        return "checksum missing";
    }
    unsigned sum = 0;
    // The sum covers every byte after the STX up to the checksum digits, taken modulo 256. STX, A,
    // B, 83, CR is good, because 0x41 + 0x42 is 0x83.
    for (size_t i = 1; i + 3 < n; ++i) {
        sum += static_cast<unsigned char>(frame[i]);
    }
    sum %= 256;
    char text[48];
    if (sum == given) {
        std::snprintf(text, sizeof text, "checksum %02X good", given);
    } else {
        std::snprintf(text, sizeof text, "checksum %02X bad (sum %02X)", given, sum);
    }
    return text;
}

// The bytes a trace line shows, with "<STX>" and "<1B>" turned back into
// bytes.
std::string Bytes(const std::string &visible) {
    static const struct {
        const char *name;
        char byte;
    } kNames[] = {{"<STX>", kStx}, {"<EOT>", kEot}, {"<ENQ>", kEnq},
                  {"<ACK>", kAck}, {"<NAK>", kNak}, {"<CR>", kCr}};
    std::string out;
    for (size_t i = 0; i < visible.size();) {
        bool named = false;
        // The named forms are tried first, then any <hh> with two hex digits; anything else, a
        // lone < included, is kept as it is.
        for (const auto &entry : kNames) {
            size_t length = std::strlen(entry.name);
            if (visible.compare(i, length, entry.name) == 0) {
                out += entry.byte;
                i += length;
                named = true;
                break;
            }
        }
        unsigned value = 0;
        if (!named && visible[i] == '<' && i + 3 < visible.size() && visible[i + 3] == '>' &&
            Hex(visible, i + 1, 2, value)) {
            out += static_cast<char>(value);
            i += 4;
            named = true;
        }
        if (!named) {
            out += visible[i++];
        }
    }
    return out;
}

// Works in reverse of Bytes: named control bytes become their names, other printable ASCII stays
// as it is, and every other byte becomes <hh>.
std::string Visible(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case kStx:
            out += "<STX>";
            break;
        case kEot:
            out += "<EOT>";
            break;
        case kEnq:
            out += "<ENQ>";
            break;
        case kAck:
            out += "<ACK>";
            break;
        case kNak:
            out += "<NAK>";
            break;
        case kCr:
            out += "<CR>";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%02X>", c);
                out += hex;
            }
        }
    }
    return out;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, in
// arithmetic alone: timegm is not everywhere (MinGW lacks it) and mktime
// would read the local time zone.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Counting years from March puts the leap day at the end of a year. For 1970-01-01 the year
    // becomes 1969, the era 4, the year of era 369, the day of year 306 and the day of era 135080,
    // and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Milliseconds since the epoch of "2026-12-12T18:04:05.123Z".
bool IsoTime(const std::string &text, double &ms) {
    // Only a length of at least 24 and the separators at fixed places are checked, so the stamp
    // may start a longer line. The fields are read with atoi as they stand;
    // 1970-01-02T00:00:01.500Z gives 86401 seconds and 86401500 ms.
    if (text.size() < 24 || text[4] != '-' || text[10] != 'T' || text[19] != '.' ||
        text[23] != 'Z') {
        return false;
    }
    auto field = [&text](size_t at, size_t length) {
        return static_cast<int64_t>(std::atoi(text.substr(at, length).c_str()));
    };
    int64_t days = DaysFromCivil(field(0, 4), field(5, 2), field(8, 2));
    int64_t seconds = ((days * 24 + field(11, 2)) * 60 + field(14, 2)) * 60 + field(17, 2);
    ms = static_cast<double>(seconds) * 1000.0 + static_cast<double>(field(20, 3));
    return true;
}

} // namespace

std::string TraceDecoder::Telegram(const std::string &frame) {
    // The long header (with an office) first: a short one never continues
    // like a long one, as its command byte is never 00.
    for (bool withOffice : {true, false}) {
        // The long header has the office at 2, the loop at 4, the unit at 6 and its body at 12;
        // the short one has the loop at 2, the unit at 4 and its body at 10. The four characters
        // before the body must be 0000, and the body must hold at least the four task characters,
        // two checksum digits and the CR.
        size_t body = withOffice ? 12 : 10;
        if (frame.size() < body + 7 || frame.compare(body - 4, 4, "0000") != 0) {
            continue;
        }
        unsigned office = 0, loop = 0, unit = 0, command = 0;
        size_t at = 2;
        if (withOffice && !Hex(frame, at, 2, office)) {
            continue;
        }
        at += withOffice ? 2 : 0;
        if (!Hex(frame, at, 2, loop) || !Hex(frame, at + 2, 2, unit)) {
            continue;
        }
        char station[64];
        if (withOffice) {
            std::snprintf(station, sizeof station, "loop %02X unit %02X office %02X", loop, unit,
                          office);
        } else {
            std::snprintf(station, sizeof station, "loop %02X unit %02X", loop, unit);
        }
        std::string task = frame.substr(body, 4);
        const char *occupation = task == "1601"   ? "read occupation"
                                 : task == "1600" ? "release occupation"
                                 : task == "1701" ? "forced release"
                                                  : nullptr;
        // An occupation task is recognised only when nothing follows the task but the checksum and
        // the CR.
        if (occupation != nullptr && frame.size() == body + 7) {
            // The reply's code will stand right after a header as long as this one, and Reply
            // reads it from there.
            responsePosition_ = withOffice ? 11 : 9;
            return std::string("telegram ") + station + ", occupation task " + occupation + ", " +
                   Checksum(frame);
        }
        unsigned memory = 0, address = 0, count = 0;
        // Otherwise the body holds a command, a memory code, a six-digit address and a two-digit
        // count. Only the four read and write commands are accepted, and any failure moves on to
        // the short header.
        if (!Hex(frame, body, 2, command) ||
            (command != 0x40 && command != 0xA0 && command != 0x42 && command != 0xA2) ||
            !Hex(frame, body + 2, 2, memory) || !Hex(frame, body + 4, 6, address) ||
            !Hex(frame, body + 10, 2, count)) {
            continue;
        }
        responsePosition_ = withOffice ? 11 : 9;
        // Memory codes 8 to 13 (WX to TC) make the data read as words; every other code, DF and DN
        // included, makes it read as bits. This flag and the count stay set for the reply that
        // follows.
        lastWasWordArea_ = memory >= 8 && memory <= 13;
        lastCount_ = count;
        bool write = command == 0x42 || command == 0xA2;
        char text[160];
        std::snprintf(text, sizeof text, "telegram %s, %s%s %s address %06X count %u", station,
                      write ? "write" : "read",
                      (command & 0x60) == 0x40 ? "" : " (without occupation)", MemoryCode(memory),
                      address, count);
        std::string out = text;
        if (write) {
            // The data lie between the count and the checksum with its CR; a
            // telegram too short for them has none.
            const size_t dataEnd = frame.size() >= body + 15 ? frame.size() - 3 : body + 12;
            std::string data = frame.substr(body + 12, dataEnd - (body + 12));
            out += data.empty() ? ", no data" : ", data " + data + Values(data);
        }
        return out + ", " + Checksum(frame);
    }
    return "telegram not understood " + Visible(frame) + ", " + Checksum(frame);
}

std::string TraceDecoder::Values(const std::string &data) const {
    std::string out;
    // Each group of four hex digits is one value, and a group that cannot be read is left out, so
    // 000A0014 gives [values 10 20].
    if (lastWasWordArea_ && data.size() % 4 == 0) {
        // Words, most significant digit first; a double word is two of them,
        // its low word first.
        for (size_t i = 0; i < data.size(); i += 4) {
            unsigned value = 0;
            if (Hex(data, i, 4, value)) {
                out += " " + std::to_string(value);
            }
        }
        return " [values" + out + "]";
    }
    // At most lastCount_ elements show, each byte read from its highest bit, so count 3 with data
    // A0 gives [bits 1 0 1]. One unreadable byte drops the whole list, and a length that fits
    // neither form shows nothing.
    if (!lastWasWordArea_ && data.size() % 2 == 0) {
        // Bytes of bits, the first element the most significant bit.
        unsigned shown = 0;
        for (size_t i = 0; i < data.size() && shown < lastCount_; i += 2) {
            unsigned byte = 0;
            if (!Hex(data, i, 2, byte)) {
                return "";
            }
            for (int bit = 7; bit >= 0 && shown < lastCount_; --bit, ++shown) {
                out += (byte >> bit) & 1 ? " 1" : " 0";
            }
        }
        return " [bits" + out + "]";
    }
    return "";
}

std::string TraceDecoder::Reply(const std::string &frame) {
    // This is the position the last understood telegram set; the reply decodes right only after
    // the telegram it answers.
    size_t p = responsePosition_;
    unsigned code = 0, command = 0;
    if (frame.size() < p + 7 || !Hex(frame, p, 2, code) || !Hex(frame, p + 2, 2, command)) {
        return "response too short or not readable " + Visible(frame) + ", " + Checksum(frame);
    }
    unsigned loop = 0, unit = 0;
    // Loop and unit stand where the telegram had them: at 4 after a long header, at 2 after a
    // short one.
    size_t at = p == 11 ? 4 : 2;
    char text[160];
    if (Hex(frame, at, 2, loop) && Hex(frame, at + 2, 2, unit)) {
        std::snprintf(text, sizeof text,
                      "response loop %02X unit %02X, code %02X%s to command %02X", loop, unit, code,
                      code == 0   ? " (ok)"
                      : code == 4 ? " (not occupied)"
                      : code == 5 ? " (busy)"
                                  : "",
                      command);
    } else {
        std::snprintf(text, sizeof text, "response code %02X to command %02X", code, command);
    }
    std::string out = text;
    // The data lie between the command and the checksum with its CR, and the size check keeps this
    // length from going negative. With p at 9 and a 20-byte frame, they are the 4 bytes starting
    // at 13.
    std::string data = frame.substr(p + 4, frame.size() - p - 7);
    if (!data.empty()) {
        out += ", data " + data + Values(data);
    }
    return out + ", " + Checksum(frame);
}

std::string TraceDecoder::Describe(bool toController, const std::string &bytes) {
    return Frame(toController, bytes, false);
}

std::string TraceDecoder::Frame(bool toController, const std::string &bytes, bool timedOut) {
    std::string suffix = timedOut ? " [read timed out]" : "";
    if (bytes.empty()) {
        return "read timed out, nothing received";
    }
    // A frame is complete when its last byte is a CR, and only a complete STX frame is decoded, by
    // its direction.
    bool complete = bytes.back() == kCr;
    std::string out;
    unsigned value = 0;
    switch (bytes[0]) {
    case kStx:
        out = !complete      ? "incomplete frame " + Visible(bytes)
              : toController ? Telegram(bytes)
                             : Reply(bytes);
        break;
    case kEnq:
        // An ENQ of 6 bytes carries an office in its third and fourth bytes; one of exactly 4
        // bytes is a plain ENQ, and any other length is malformed. The trailing CR is not checked
        // here.
        if (bytes.size() == 6 && Hex(bytes, 2, 2, value)) {
            char text[32];
            std::snprintf(text, sizeof text, "ENQ office %02X", value);
            out = text;
        } else {
            out = bytes.size() == 4 ? "ENQ" : "ENQ, malformed " + Visible(bytes);
        }
        break;
    case kAck:
        out = complete ? "ACK" : "ACK, incomplete " + Visible(bytes);
        break;
    case kEot:
        out = complete ? "EOT" : "EOT, incomplete " + Visible(bytes);
        break;
    case kNak: {
        // The NAK's code is the two hex digits before the final CR.
        if (!complete || bytes.size() < 4 || !Hex(bytes, bytes.size() - 3, 2, value)) {
            out = "NAK, incomplete " + Visible(bytes);
            break;
        }
        char text[96];
        // Toward the controller only the code shows, and a 7-byte NAK there also names its office;
        // from the controller the code is given in words as well.
        if (toController) {
            std::snprintf(text, sizeof text, "NAK %02X", value);
        } else {
            std::snprintf(text, sizeof text, "NAK %02X %s", value, NakCodeText(value));
        }
        out = text;
        unsigned office = 0;
        if (toController && bytes.size() == 7 && Hex(bytes, 2, 2, office)) {
            std::snprintf(text, sizeof text, " office %02X", office);
            out += text;
        }
        break;
    }
    default:
        out = "noise " + Visible(bytes);
    }
    // The time-out note ends every text except the one for an empty read.
    return out + suffix;
}

std::string TraceDecoder::Line(const std::string &rawLine) {
    // Escaped last, after the <1B> forms were read back into bytes and
    // decoded: nothing raw from the line reaches the terminal.
    return terminal_text::Escaped(Decode(rawLine));
}

std::string TraceDecoder::Decode(const std::string &rawLine) {
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    double ms = 0;
    std::string marker;
    std::string rest;
    // An ISO stamp followed by a blank marks a trace-file line; any other line is read as htsim's
    // form.
    if (IsoTime(line, ms) && line.size() >= 27 && line[24] == ' ') {
        // Fields after the stamp, one or more blanks apart: in the newer
        // form the monotonic "+seconds.micros" and the port come first.
        size_t at = 24;
        auto field = [&line, &at]() {
            size_t begin = line.find_first_not_of(' ', at);
            if (begin == std::string::npos) {
                at = line.size();
                return std::string();
            }
            size_t end = line.find(' ', begin);
            at = end == std::string::npos ? line.size() : end;
            return line.substr(begin, at - begin);
        };
        marker = field();
        // A monotonic field replaces the stamp's time, so +1.234567 gives 1234.567 ms and the
        // deltas then follow the monotonic clock.
        if (marker.size() > 1 && marker[0] == '+') {
            ms = std::strtod(marker.c_str() + 1, nullptr) * 1000.0;
            marker = field();
        }
        // A field that is not a direction marker is the port, and the marker is the field after
        // it; if that is not a marker either, the line is dropped below.
        if (marker != "->" && marker != "<-" && marker != "==") {
            marker = field(); // the port
        }
        // One or more blanks after the marker.
        at = at < line.size() ? line.find_first_not_of(' ', at) : std::string::npos;
        rest = at == std::string::npos ? "" : line.substr(at);
    } else {
        // htsim: "%12.3f ms %-4s %s"
        char *end = nullptr;
        ms = std::strtod(line.c_str(), &end);
        size_t at = static_cast<size_t>(end - line.c_str());
        // The number must be followed by " ms " and at least two more characters, or the line is
        // not htsim's.
        if (end == line.c_str() || line.compare(at, 4, " ms ") != 0 || line.size() < at + 6) {
            return "";
        }
        std::string direction = line.substr(at + 4, 4);
        // The fixed layout puts the direction, padded to four, right after " ms " with one blank
        // after it. A line that does not match is split at blanks instead, and its direction is
        // padded to four for the same comparison.
        if (line.size() >= at + 9 && line[at + 8] == ' ' &&
            (direction == "in  " || direction == "out " || direction == "----")) {
            rest = line.size() > at + 9 ? line.substr(at + 9) : "";
        } else {
            // One or more blanks between the fields.
            const size_t from = line.find_first_not_of(' ', at + 4);
            const size_t to = from == std::string::npos ? from : line.find(' ', from);
            direction = from == std::string::npos ? "" : line.substr(from, to - from);
            const size_t data = to == std::string::npos ? to : line.find_first_not_of(' ', to);
            rest = data == std::string::npos ? "" : line.substr(data);
            direction.resize(4, ' ');
        }
        // "in" becomes "->" (toward the controller) and "out" becomes "<-"; any other direction,
        // ---- included, becomes "==".
        marker = direction == "in  " ? "->" : direction == "out " ? "<-" : "==";
    }
    // One or more blanks before the frame: none belongs to it.
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
    char delta[48];
    // The delta is measured from the last frame line; the first frame, and any == line before it,
    // show +0.000.
    std::snprintf(delta, sizeof delta, "+%10.3f ms", haveTime_ ? ms - lastMs_ : 0.0);
    if (marker == "==") {
        // A rotated file's repeat of the open line: the port stayed open.
        static const std::string kContinued = " continued";
        const bool continued =
            rest.rfind("open ", 0) == 0 && rest.size() > kContinued.size() &&
            rest.compare(rest.size() - kContinued.size(), kContinued.size(), kContinued) == 0;
        return std::string(delta) + " == " + rest +
               (continued ? " (the port's session goes on from the file before)" : "");
    }
    if (marker != "->" && marker != "<-") {
        return "";
    }
    // Only frame lines move the time on, so == lines never shift the deltas.
    haveTime_ = true;
    lastMs_ = ms;
    bool timedOut = false;
    std::string timedOutAt;
    static const std::string kTimeOut = "[time-out";
    size_t mark = rest.rfind(kTimeOut);
    // A time-out note counts only at the very end of the line, after a blank or standing alone, as
    // [time-out] or [time-out +seconds]. Any other text in the brackets stays part of the frame.
    if (mark != std::string::npos && rest.back() == ']' && (mark == 0 || rest[mark - 1] == ' ')) {
        std::string when =
            rest.substr(mark + kTimeOut.size(), rest.size() - mark - kTimeOut.size() - 1);
        if (when.empty() || (when.size() > 2 && when[0] == ' ' && when[1] == '+')) {
            timedOut = true;
            if (!when.empty()) {
                char text[64];
                // The note's seconds times 1000, less the line's ms: a line at 12000 ms with
                // +12.0155 shows 15.500 ms.
                std::snprintf(text, sizeof text, " %.3f ms after its first byte",
                              std::strtod(when.c_str() + 2, nullptr) * 1000.0 - ms);
                timedOutAt = text;
            }
            // Cuts the note, and the blank before it, off the frame.
            rest.resize(mark == 0 ? 0 : mark - 1);
        }
    }
    if (timedOut && !timedOutAt.empty()) {
        // With a known time the suffix is built here, so Frame gets no time-out flag and adds no
        // suffix of its own.
        std::string decoded = Frame(marker == "->", Bytes(rest), false);
        return std::string(delta) + " " + marker + " " + decoded + " [read timed out" + timedOutAt +
               "]";
    }
    return std::string(delta) + " " + marker + " " + Frame(marker == "->", Bytes(rest), timedOut);
}

bool IsHtpollOutput(const std::string &line) {
    if (line.rfind("htpoll: ", 0) == 0 || line.rfind("-- poll ", 0) == 0) {
        return true;
    }
    // The driver's messages as htpoll shows them: "32: QORHT> ...".
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
    }
    if (digits > 0 && line.compare(digits, 2, ": ") == 0) {
        return true;
    }
    // A value line: an 8-character gate, then blanks and the value.
    auto upper = [&line](size_t i) {
        return std::isupper(static_cast<unsigned char>(line[i])) != 0;
    };
    // A gate starts with an upper-case letter or a *, then has two upper-case letters and five hex
    // digits, with a blank after it; the line must be longer than 10 characters.
    if (line.size() > 10 && (upper(0) || line[0] == '*') && upper(1) && upper(2) &&
        line[8] == ' ') {
        for (size_t i = 3; i < 8; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(line[i]))) {
                return false;
            }
        }
        return true;
    }
    return false;
}

int DecodeTrace(std::FILE *in, std::FILE *out, std::FILE *messages) {
    // The first few lines that are not understood are named; a file of
    // another kind would otherwise fill the terminal.
    constexpr uint64_t kNamedLines = 3;
    TraceDecoder decoder;
    std::string line;
    bool any = false;
    // number counts every line, blank ones included, so the line numbers named match the input's
    // lines.
    uint64_t number = 0;
    uint64_t notDecoded = 0;
    int c = 0;
    // After EOF the loop still runs once if a last line without a newline is left, decodes it,
    // then stops at the break.
    while ((c = std::fgetc(in)) != EOF || !line.empty()) {
        if (c != EOF && c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        ++number;
        std::string decoded = decoder.Line(line);
        // htpoll's own output in a session piped in whole (2>&1 |): its
        // values, its failure in plain words, its statistics and the
        // driver's messages pass through, escaped like every text from
        // outside.
        if (decoded.empty() && IsHtpollOutput(line)) {
            decoded = terminal_text::Escaped(line);
        }
        if (!decoded.empty()) {
            std::fprintf(out, "%s\n", decoded.c_str());
            // Each line is flushed at once, so whatever reads the output sees it without delay.
            std::fflush(out);
            any = true;
        } else if (line.find_first_not_of(" \t\r") != std::string::npos &&
                   ++notDecoded <= kNamedLines) {
            std::fprintf(messages,
                         "htpoll: line %llu is not a line of a QORHT_TRACE file or of an htsim "
                         "--trace log: \"%s\"\n",
                         static_cast<unsigned long long>(number),
                         terminal_text::EscapedShort(line, 60).c_str());
        }
        line.clear();
        if (c == EOF) {
            break;
        }
    }
    // A read error returns 1 even when some lines were already shown.
    if (std::ferror(in)) {
        std::fprintf(messages, "htpoll: cannot read the trace: %s\n", std::strerror(errno));
        return 1;
    }
    if (notDecoded > kNamedLines) {
        std::fprintf(messages, "htpoll: %llu more lines not decoded\n",
                     static_cast<unsigned long long>(notDecoded - kNamedLines));
    }
    if (!any) {
        std::fprintf(messages,
                     "htpoll: no frame in the input; give a QORHT_TRACE file (lines such as "
                     "\"2026-12-12T18:04:05.140Z -> <STX>...\") or an htsim --trace log "
                     "(\"12.000 ms in   <STX>...\")\n");
    }
    // Returns 0 once any line was written to out, whether decoded or passed through, and 1 when
    // none was.
    return any ? 0 : 1;
}

} // namespace htpoll
