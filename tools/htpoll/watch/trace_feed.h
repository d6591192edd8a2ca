// Reads the lines of a QORHT_TRACE, one at a time as a follower hands them
// over, and turns them into the events of the line-statistics model: which
// station each transaction addressed, its attempts beyond the first, how it
// failed in htpoll's words, the time from each frame of the driver to the
// start of the answer, purges, re-occupations and lost ports. The trace says
// where a transaction begins ("== attempt 1") but not where it ends: a
// failure is counted when its last attempt has ended (the next transaction
// begins, or the twelfth attempt failed).
#pragma once

#include "diagnosis.h"
#include "linestats/line_stats.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace htpoll {
namespace watch {

class TraceFeed {
public:
    explicit TraceFeed(linestats::LineStats &stats) : stats_(stats) {}

    // One line of the trace, without its newline; false when it is no line
    // of a driver trace (it is passed over).
    bool Line(const std::string &line);
    // The lines that follow come from a new file of a rotation: the open
    // lines it begins with repeat those of ports already open.
    void NewFile() { header_ = true; }

    uint64_t lines() const { return lines_; }
    uint64_t skipped() const { return skipped_; }

private:
    struct PortState {
        std::string station;    // addressed by the transaction under way
        bool underWay = false;  // a transaction has begun and not ended
        bool counted = false;   // its station has been counted
        bool succeeded = false; // its last attempt got a good response
        int attempt = 0;        // the attempt under way
        FailureKind outcome = FailureKind::None;
        bool awaitingReply = false;
        int64_t sentUs = 0;        // monotonic time of the driver's last frame
        bool partialReply = false; // a data frame's rest is still to come
        std::string reply;         // the data frame being gathered
        int eots = 0;              // EOT answers in this attempt
        size_t responsePosition = 9;
        std::set<std::string> occupied; // stations read-occupied before
    };

    void Event(const std::string &port, PortState &state, const std::string &text, int64_t wallMs);
    void DriverFrame(const std::string &port, PortState &state, const std::string &bytes,
                     int64_t us, int64_t wallMs);
    void ControllerFrame(const std::string &port, PortState &state, const std::string &bytes,
                         int64_t us, int64_t wallMs);
    void DataFrame(PortState &state);
    void EndTransaction(const std::string &port, PortState &state);

    linestats::LineStats &stats_;
    std::map<std::string, PortState> ports_;
    bool header_ = false;
    uint64_t lines_ = 0;
    uint64_t skipped_ = 0;
};

// The bytes a trace line's text stands for: <STX> and the other names, and
// <XX>, back to bytes.
std::string TraceBytes(const std::string &text);

// True for the text of an open line that a rotation repeated at the start
// of a new file ("open PORT ... continued"): the port was not opened again.
bool IsContinuedOpen(const std::string &text);

// "01.02" for loop 01 unit 02, "05.01.02" with office 05, from a request
// telegram; false when it is none. `task` is its four-character task or
// command field ("1601" read occupation), `responsePosition` where the answer
// carries its response code.
bool TelegramStation(const std::string &bytes, std::string &station, std::string &task,
                     size_t &responsePosition);

} // namespace watch
} // namespace htpoll
