// What htpoll prints: one transaction at a time as text, CSV or JSON lines,
// and the statistics at the end.
#pragma once

#include "diagnosis.h"
#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace htpoll {

// Now in UTC, ISO 8601 with milliseconds: 2026-12-12T18:04:05.123Z.
std::string TimeStamp();

struct Element {
    std::string gate;
    std::string decimal; // unsigned, or signed with --signed
    std::string hex;
};

// One transaction as the user sees it.
struct Outcome {
    uint64_t poll = 0;
    bool firstOfPoll = true;
    const char *op = "read"; // read, write, warm-start
    std::string subject;     // the gate, or the station of a warm start
    int32_t result = 0;
    double ms = 0;
    std::vector<Element> elements;
    FailureKind kind = FailureKind::None;
    int attempts = 1;
    std::string failure; // the failure in plain words
};

// A line that needs more repeats than this, in per cent of the transactions,
// is called noisy at the end of a run.
constexpr unsigned kNoisyRetryPercent = 5;

class Statistics {
public:
    void Add(const Outcome &outcome);
    uint64_t Count() const { return times_.size(); }
    uint64_t Failures() const;
    uint64_t ByKind(FailureKind kind) const { return byKind_[static_cast<int>(kind)]; }
    uint64_t Retries() const { return retries_; }
    // Only transactions that succeeded in the end: repeats that ended in a
    // failure say nothing about noise (a silent station needs all 12).
    uint64_t Successes() const { return Count() - Failures(); }
    uint64_t RetriesOfSuccesses() const { return successRetries_; }
    double Mean() const;
    // The p-th quantile (0 to 1) by nearest rank; 0 without transactions.
    double Quantile(double p) const;

private:
    std::vector<double> times_;
    uint64_t byKind_[kFailureKinds] = {};
    uint64_t retries_ = 0;
    uint64_t successRetries_ = 0;
};

class Output {
public:
    Output(Format format, bool loop, bool quiet = false)
        : format_(format), loop_(loop), quiet_(quiet) {}

    void Write(const Outcome &outcome);
    void Summary(const Statistics &statistics);
    // The one line at the end of a run whose successful transactions needed
    // more attempts beyond the first than kNoisyRetryPercent of them; empty
    // otherwise.
    static std::string NoisyLineWarning(const Statistics &statistics);

private:
    void Text(const Outcome &outcome);
    void Csv(const Outcome &outcome);
    void Json(const Outcome &outcome);

    Format format_;
    bool loop_;
    bool quiet_;
    bool headerDone_ = false;
};

} // namespace htpoll
