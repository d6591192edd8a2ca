// The decoder behind "htpoll --decode": reads a QORHT_TRACE file or an
// "htsim --trace" log and prints one line per frame in words: its kind,
// station, command, memory type and address, element count, values, whether
// its checksum holds, and the time since the frame before.
#pragma once

#include <cstdio>
#include <string>

namespace htpoll {

class TraceDecoder {
public:
    // One line of either trace; returns the decoded line, or "" for lines
    // that are neither frames nor notes (blank lines, other text). Safe for a
    // terminal: control and non-ASCII bytes are shown as <XX>.
    std::string Line(const std::string &line);
    // One frame's bytes in words, as a line shows it after its arrow; the
    // frames before it set the station a response is read for.
    std::string Describe(bool toController, const std::string &bytes);

private:
    std::string Decode(const std::string &line);
    std::string Frame(bool toController, const std::string &bytes, bool timedOut);
    std::string Telegram(const std::string &bytes);
    std::string Reply(const std::string &bytes);
    // " [values 1 2]" of words, " [bits 1 0 1]" of bit areas, or "".
    std::string Values(const std::string &data) const;

    bool haveTime_ = false;
    double lastMs_ = 0;
    size_t responsePosition_ = 9; // of the station addressed last: 9, or 11 with an office
    bool lastWasWordArea_ = true;
    unsigned lastCount_ = 0; // elements of the telegram before
};

// True for a line of htpoll's own output: a line starting "htpoll: " or
// "-- poll ", a driver message as htpoll shows it ("32: QORHT> ..."), a value
// line that starts with a gate ("AWR00010      4660  0x1234").
bool IsHtpollOutput(const std::string &line);

// Decodes `in` to `out` line by line; returns 0, or 1 when nothing in the
// input was a frame or it could not be read. htpoll's own output passes
// through unchanged (escaped), so that a session piped in with 2>&1 keeps
// its values and failure line. Why another line or the input could not be
// decoded goes to `messages`.
int DecodeTrace(std::FILE *in, std::FILE *out, std::FILE *messages = stderr);

} // namespace htpoll
