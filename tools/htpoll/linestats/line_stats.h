// Line health, per port and per station, as counters that only grow: the
// model behind `htpoll --watch`'s summary line and the console's line-health
// view and /metrics. It is fed events (a transaction begun, an attempt beyond
// the first, a failure of a kind in htpoll's words, a reply time, a purge, a
// re-occupation, a lost port) by whatever reads the line, and knows nothing of
// where they come from. Its size is bounded: ports and stations beyond the
// limits are counted under kOtherPort and kOtherStation, so that nothing a
// trace holds makes a label set grow without end.
#pragma once

#include "diagnosis.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace htpoll {
namespace linestats {

// Upper bounds of the reply-time histogram, in seconds.
constexpr std::array<double, 11> kReplyBounds{0.005, 0.01, 0.02, 0.05, 0.1, 0.2,
                                              0.5,   1.0,  2.0,  5.0,  10.0};
constexpr size_t kMaxPorts = 16;
constexpr size_t kMaxStationsPerPort = 64;
extern const char *const kOtherPort;
extern const char *const kOtherStation;

struct StationStats {
    uint64_t transactions = 0;
    uint64_t retries = 0; // attempts beyond the first
    std::array<uint64_t, kFailureKinds> failures{};
    uint64_t framesSent = 0;     // frames of the driver to the station
    uint64_t framesReceived = 0; // lines from the line while it was addressed
    uint64_t reoccupations = 0;
    // Reply times: counts per bound of kReplyBounds (not cumulative), then
    // the count above the last bound.
    std::array<uint64_t, kReplyBounds.size() + 1> replyBuckets{};
    uint64_t replies = 0;
    double replySeconds = 0;
    // UTC milliseconds of the last reply; 0 before the first.
    int64_t lastReplyMs = 0;
    int64_t lastTransactionMs = 0;
};

struct PortStats {
    uint64_t opens = 0;
    uint64_t purgedBytes = 0;
    uint64_t lost = 0;
    std::map<std::string, StationStats> stations;
};

class LineStats {
public:
    void Open(const std::string &port);
    void Transaction(const std::string &port, const std::string &station, int64_t wallMs);
    void Retry(const std::string &port, const std::string &station);
    void Failure(const std::string &port, const std::string &station, FailureKind kind);
    void FrameSent(const std::string &port, const std::string &station);
    void FrameReceived(const std::string &port, const std::string &station);
    void Reply(const std::string &port, const std::string &station, double seconds, int64_t wallMs);
    void Purge(const std::string &port, uint64_t bytes);
    void Reoccupation(const std::string &port, const std::string &station);
    void PortLost(const std::string &port);

    const std::map<std::string, PortStats> &Ports() const { return ports_; }

private:
    PortStats &PortOf(const std::string &port);
    StationStats &StationOf(const std::string &port, const std::string &station);

    std::map<std::string, PortStats> ports_;
};

// One line: transactions, attempts beyond the first and their share,
// failures by kind, the median reply time's bucket, and the longest silence,
// for every port. `nowMs` is the UTC time of the line.
std::string SummaryLine(const LineStats &stats, int64_t nowMs);

// The Prometheus text format (version 0.0.4) of the counters.
std::string PrometheusText(const LineStats &stats);

} // namespace linestats
} // namespace htpoll
