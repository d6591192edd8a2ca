// What htpoll prints: one transaction at a time as text, CSV or JSON lines,
// and the summary at the end.
#pragma once

#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace htpoll {

// Now in UTC, ISO 8601 with milliseconds: 2026-12-12T18:04:05.123Z.
std::string TimeStamp();

struct Element {
    std::string gate;
    uint32_t value;
    std::string hex;
};

// One transaction as the user sees it.
struct Outcome {
    uint64_t poll = 0;
    const char *op = "read"; // read, write, warm-start
    std::string subject;     // the gate, or the station of a warm start
    int32_t result = 0;
    double ms = 0;
    std::vector<Element> elements;
};

class Output {
public:
    Output(Format format, bool loop) : format_(format), loop_(loop) {}

    void Write(const Outcome &outcome);
    void Summary(uint64_t transactions, uint64_t failures, double meanMs, double worstMs);

private:
    void Text(const Outcome &outcome);
    void Csv(const Outcome &outcome);
    void Json(const Outcome &outcome);

    Format format_;
    bool loop_;
    bool headerDone_ = false;
};

class Statistics {
public:
    void Add(double ms, bool failed) {
        ++count_;
        failures_ += failed ? 1 : 0;
        total_ += ms;
        worst_ = ms > worst_ ? ms : worst_;
    }
    uint64_t Count() const { return count_; }
    uint64_t Failures() const { return failures_; }
    double Mean() const { return count_ > 0 ? total_ / static_cast<double>(count_) : 0.0; }
    double Worst() const { return worst_; }

private:
    uint64_t count_ = 0;
    uint64_t failures_ = 0;
    double total_ = 0;
    double worst_ = 0;
};

} // namespace htpoll
