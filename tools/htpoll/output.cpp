/*
 * Formats each transaction outcome as a text, CSV or JSON line on standard output, and gathers the
 * run's statistics for a summary at the end. Statistics::Add is fed one Outcome per transaction.
 * Output::Write dispatches on the format fixed at construction and flushes after each outcome.
 * Summary reads the finished statistics and prints either one JSON object on standard output or
 * two text lines on standard error, in both cases followed by NoisyLineWarning's line when it is
 * not empty. headerDone_ makes the CSV header appear once, before the first CSV row.
 */
#include "output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace htpoll {

// Formats whole seconds with gmtime_r and strftime, then appends the millisecond remainder of the
// same clock reading; a count of milliseconds ending in 5123 gives ".123Z".
std::string TimeStamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms.count() % 1000));
    return full;
}

namespace {

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    // Iterating as unsigned char keeps bytes of 0x80 and above from comparing below 0x20, so they
    // pass through unchanged instead of being escaped.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string CsvField(const std::string &text) {
    // Text without a comma, quote, CR or LF goes out bare; otherwise it is wrapped in quotes with
    // inner quotes doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

} // namespace

// byKind_ is indexed by the kind, so every kind must be below kFailureKinds. Attempts of 0 or 1
// add no retries; 3 attempts add 2 to retries_, and to successRetries_ as well only when the kind
// is None.
void Statistics::Add(const Outcome &outcome) {
    times_.push_back(outcome.ms);
    ++byKind_[static_cast<int>(outcome.kind)];
    const uint64_t repeats = outcome.attempts > 1 ? static_cast<uint64_t>(outcome.attempts - 1) : 0;
    retries_ += repeats;
    if (outcome.kind == FailureKind::None) {
        successRetries_ += repeats;
    }
}

uint64_t Statistics::Failures() const {
    return Count() - byKind_[static_cast<int>(FailureKind::None)];
}

double Statistics::Mean() const {
    double total = 0;
    for (double ms : times_) {
        total += ms;
    }
    return times_.empty() ? 0.0 : total / static_cast<double>(times_.size());
}

// Nearest rank on a sorted copy: rank = ceil(p * n), taken 1-based and clamped to the range. With
// 20 times and p 0.95 the rank is 19, so index 18 is returned; p 0 gives the smallest time and p 1
// the largest.
double Statistics::Quantile(double p) const {
    if (times_.empty()) {
        return 0.0;
    }
    std::vector<double> sorted = times_;
    std::sort(sorted.begin(), sorted.end());
    double rank = std::ceil(p * static_cast<double>(sorted.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[index < sorted.size() ? index : sorted.size() - 1];
}

void Output::Write(const Outcome &outcome) {
    switch (format_) {
    case Format::Text:
        Text(outcome);
        break;
    case Format::Csv:
        Csv(outcome);
        break;
    case Format::Json:
        Json(outcome);
        break;
    }
    // Flushing after each outcome makes each line reach a pipe or file as soon as the transaction
    // ends, not when the buffer fills.
    std::fflush(stdout);
}

std::string Output::NoisyLineWarning(const Statistics &statistics) {
    unsigned long long transactions = statistics.Successes();
    unsigned long long retries = statistics.RetriesOfSuccesses();
    // Integer arithmetic avoids rounding. With 100 successful transactions, 5 retries gives 500 <=
    // 500 and no warning, while 6 retries warns. No successes also returns empty, which keeps the
    // percentage below from dividing by zero.
    if (transactions == 0 || retries * 100 <= kNoisyRetryPercent * transactions) {
        return "";
    }
    char text[220];
    std::snprintf(text, sizeof text,
                  "warning: noisy line: %llu attempts beyond the first in %llu transactions "
                  "that succeeded (%.1f %%, more than %u %%); see the failure kinds above, and "
                  "--decode a QORHT_TRACE for the frames",
                  retries, transactions,
                  100.0 * static_cast<double>(retries) / static_cast<double>(transactions),
                  kNoisyRetryPercent);
    return text;
}

void Output::Summary(const Statistics &statistics) {
    if (quiet_) {
        return;
    }
    std::string noisy = NoisyLineWarning(statistics);
    std::string kinds;
    std::string jsonKinds;
    // Starting at 1 skips the kind numbered 0. Kinds with a zero count are left out, and the text
    // and JSON lists are built in the same pass so they always agree.
    for (int kind = 1; kind < kFailureKinds; ++kind) {
        uint64_t count = statistics.ByKind(static_cast<FailureKind>(kind));
        if (count == 0) {
            continue;
        }
        const char *name = FailureKindName(static_cast<FailureKind>(kind));
        kinds += (kinds.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
        jsonKinds +=
            (jsonKinds.empty() ? "" : ",") + JsonString(name) + ":" + std::to_string(count);
    }
    unsigned long long transactions = statistics.Count();
    unsigned long long failures = statistics.Failures();
    unsigned long long successes = transactions - failures;
    unsigned long long retries = statistics.Retries();
    double worst = statistics.Quantile(1.0);
    // The JSON summary goes to standard output with the data lines and is flushed before any
    // warning goes to standard error. The text summary goes to standard error, so standard output
    // keeps only transaction lines.
    if (format_ == Format::Json) {
        std::printf("{\"summary\":{\"transactions\":%llu,\"failures\":%llu,\"mean_ms\":%.3f,"
                    "\"worst_ms\":%.3f,\"successes\":%llu,\"failures_by_kind\":{%s},"
                    "\"attempts_beyond_first\":%llu,\"min_ms\":%.3f,\"median_ms\":%.3f,"
                    "\"p95_ms\":%.3f,\"max_ms\":%.3f}}\n",
                    transactions, failures, statistics.Mean(), worst, successes, jsonKinds.c_str(),
                    retries, statistics.Quantile(0.0), statistics.Quantile(0.5),
                    statistics.Quantile(0.95), worst);
        std::fflush(stdout);
        if (!noisy.empty()) {
            std::fprintf(stderr, "htpoll: %s\n", noisy.c_str());
        }
        return;
    }
    std::fprintf(stderr, "htpoll: %llu transactions, %llu failed, mean %.3f ms, worst %.3f ms\n",
                 transactions, failures, statistics.Mean(), worst);
    std::fprintf(stderr,
                 "htpoll: %llu succeeded; failures by kind: %s; attempts beyond the first: %llu; "
                 "time min %.3f ms, median %.3f ms, 95th percentile %.3f ms, max %.3f ms\n",
                 successes, kinds.empty() ? "none" : kinds.c_str(), retries,
                 statistics.Quantile(0.0), statistics.Quantile(0.5), statistics.Quantile(0.95),
                 worst);
    if (!noisy.empty()) {
        std::fprintf(stderr, "htpoll: %s\n", noisy.c_str());
    }
}

// A poll header is printed only in loop mode, not when quiet, not for warm starts, and only before
// the outcome marked first of its poll. A warm start prints a line only when it succeeds.
void Output::Text(const Outcome &outcome) {
    bool warm = std::strcmp(outcome.op, "warm-start") == 0;
    if (loop_ && !warm && outcome.firstOfPoll && !quiet_) {
        std::printf("-- poll %llu at %s\n", static_cast<unsigned long long>(outcome.poll),
                    TimeStamp().c_str());
    }
    if (warm) {
        if (outcome.result == 0) {
            std::printf("station %s occupied anew (WarmStart)\n", outcome.subject.c_str());
        }
        return;
    }
    if (outcome.result != 0) {
        // A one-shot command's failure is told on standard error alone; in a
        // polling list every gate has its line.
        if (loop_) {
            std::printf("%-10s failed: %s\n", outcome.subject.c_str(), outcome.failure.c_str());
        }
        return;
    }
    bool written = std::strcmp(outcome.op, "write") == 0;
    // Each element of a successful outcome gets its own line; writes carry a trailing "written"
    // after the hex column.
    for (const Element &element : outcome.elements) {
        if (written) {
            std::printf("%-10s %10s  %-10s  written\n", element.gate.c_str(),
                        element.decimal.c_str(), element.hex.c_str());
        } else {
            std::printf("%-10s %10s  %s\n", element.gate.c_str(), element.decimal.c_str(),
                        element.hex.c_str());
        }
    }
}

// All rows of one outcome share one timestamp. A failed outcome, or one with no elements, gives a
// single row with empty value and hex columns; otherwise there is one row per element, with result
// 0 and an empty failure column.
void Output::Csv(const Outcome &outcome) {
    if (!headerDone_) {
        std::printf("time,poll,op,gate,value,hex,result,ms,failure\n");
        headerDone_ = true;
    }
    std::string stamp = TimeStamp();
    if (outcome.result != 0 || outcome.elements.empty()) {
        std::printf("%s,%llu,%s,%s,,,%d,%.3f,%s\n", stamp.c_str(),
                    static_cast<unsigned long long>(outcome.poll), outcome.op,
                    CsvField(outcome.subject).c_str(), outcome.result, outcome.ms,
                    CsvField(outcome.failure).c_str());
        return;
    }
    for (const Element &element : outcome.elements) {
        std::printf("%s,%llu,%s,%s,%s,%s,0,%.3f,\n", stamp.c_str(),
                    static_cast<unsigned long long>(outcome.poll), outcome.op,
                    CsvField(element.gate).c_str(), element.decimal.c_str(), element.hex.c_str(),
                    outcome.ms);
    }
}

void Output::Json(const Outcome &outcome) {
    bool warm = std::strcmp(outcome.op, "warm-start") == 0;
    // Warm starts name their subject "station" and carry no values array. Other operations always
    // carry the array, which stays empty when the result is nonzero; failure text and kind are
    // added only for a nonzero result.
    std::printf("{\"time\":\"%s\",\"poll\":%llu,\"op\":\"%s\",\"%s\":%s,\"result\":%d,"
                "\"ms\":%.3f",
                TimeStamp().c_str(), static_cast<unsigned long long>(outcome.poll), outcome.op,
                warm ? "station" : "gate", JsonString(outcome.subject).c_str(), outcome.result,
                outcome.ms);
    if (!warm) {
        std::printf(",\"values\":[");
        if (outcome.result == 0) {
            const char *separator = "";
            for (const Element &element : outcome.elements) {
                std::printf("%s{\"gate\":%s,\"value\":%s,\"hex\":\"%s\"}", separator,
                            JsonString(element.gate).c_str(), element.decimal.c_str(),
                            element.hex.c_str());
                separator = ",";
            }
        }
        std::printf("]");
    }
    if (outcome.result != 0) {
        std::printf(",\"failure\":%s,\"kind\":%s", JsonString(outcome.failure).c_str(),
                    JsonString(FailureKindName(outcome.kind)).c_str());
    }
    std::printf("}\n");
}

} // namespace htpoll
