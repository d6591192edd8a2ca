/*
 * Keeps the console's shared picture of the poll under one mutex. The polling thread adds and
 * removes gate rows, records each outcome into those rows, into a ring of transaction times and
 * into per-station one-second buckets, and posts the plan, trace, write log and station
 * conditions. The server thread renders all of it with Json. Every change bumps version_, so a
 * reader can compare Version() with the value it last rendered. Commands go the other way: Submit
 * appends one and wakes Wait, and the polling thread drains them with Take.
 */
#include "console/state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace htpoll {
namespace console {

// Reads the system clock, which steps when the host's time is set, so time stamps and second
// buckets can repeat or skip.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Tested as unsigned so that bytes from 0x80 up, negative in a signed char, fall into the
        // escaped range.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Bytes beyond ASCII stand for themselves (Latin-1): the page
            // never receives an invalid UTF-8 sequence.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Kind::Word and any value outside the enum both give "word", because the Word case breaks to the
// shared return.
const char *KindText(Kind kind) {
    switch (kind) {
    case Kind::Bit:
        return "bit";
    case Kind::Dword:
        return "dword";
    case Kind::Word:
        break;
    }
    return "word";
}

// Always three decimals, so 12.5 ms is sent as 12.500; snprintf cuts a longer text rather than
// overrunning the buffer.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Appends first, then trims from the front, keeping the newest `limit` lines: with a limit of 20,
// the 21st line pushes out the first.
void Bounded(std::deque<std::string> &lines, const std::string &line, size_t limit) {
    lines.push_back(line);
    while (lines.size() > limit) {
        lines.pop_front();
    }
}

} // namespace

// Rows keep the order in which gates were added, and Json lists them in that order. A duplicate id
// is not rejected here, and RemoveGate would erase every row carrying it.
void State::AddGate(uint64_t id, const std::string &typed, const std::string &shown, Kind kind,
                    char station) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row row;
    row.id = id;
    row.typed = typed;
    row.shown = shown;
    row.kind = kind;
    row.station = station;
    rows_.push_back(std::move(row));
    ++version_;
}

// An unknown id leaves rows_ as it is but still bumps version_.
void State::RemoveGate(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.erase(
        std::remove_if(rows_.begin(), rows_.end(), [id](const Row &row) { return row.id == id; }),
        rows_.end());
    ++version_;
}

size_t State::GateCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_.size();
}

void State::Plan(const std::string &summary, double cycleMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = summary;
    cycleMs_ = cycleMs;
    ++version_;
}

// The clock is read before the lock is taken, so the stamp is the time of the call rather than of
// getting the mutex. Statistics change only for a real transaction; the row is updated either way.
void State::Record(uint64_t id, char station, const Outcome &outcome, bool transaction) {
    int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (transaction) {
        RecordTransaction(now, station, outcome);
    }
    RecordRow(now, id, outcome);
}

void State::RecordTransaction(int64_t now, char station, const Outcome &outcome) {
    // A nonzero result counts as a failure, tallied in byKind_ under the kind the outcome reports.
    bool failed = outcome.result != 0;
    ++count_;
    // Only retries count: 3 attempts add 2, and 1 attempt, or an attempts value of 0 or below,
    // adds nothing.
    retries_ += outcome.attempts > 1 ? static_cast<uint64_t>(outcome.attempts - 1) : 0;
    if (failed) {
        ++byKind_[static_cast<int>(outcome.kind)];
    }
    // The ring fills up to kTimes, then overwrites from index 0 onwards. The slot replaced is
    // always the oldest, so times_ holds the last 4096 transaction times.
    if (times_.size() < kTimes) {
        times_.push_back(outcome.ms);
    } else {
        times_[nextTime_] = outcome.ms;
        nextTime_ = (nextTime_ + 1) % kTimes;
    }
    // operator[] creates a station's deque at its first transaction, so the series lists only
    // stations that have had one.
    std::deque<Second> &seconds = seconds_[station];
    int64_t second = now / 1000;
    // A bucket is opened only when the second changes. Seconds without transactions get no bucket,
    // so the series can have gaps.
    if (seconds.empty() || seconds.back().second != second) {
        seconds.push_back(Second{second, 0, 0, 0, 0});
    }
    // At second 1000, buckets up to second 700 are dropped, leaving at most 701 to 1000. Pruning
    // happens only when this station records.
    while (!seconds.empty() && seconds.front().second <= second - static_cast<int64_t>(kSeconds)) {
        seconds.pop_front();
    }
    Second &bucket = seconds.back();
    ++bucket.count;
    bucket.failures += failed ? 1 : 0;
    bucket.sumMs += outcome.ms;
    bucket.maxMs = std::max(bucket.maxMs, outcome.ms);
}

// Id 0 (a page write, or a planned read) matches no row. The loop stops at the first row with the
// id, and version_ is bumped even when no row matched.
void State::RecordRow(int64_t now, uint64_t id, const Outcome &outcome) {
    bool failed = outcome.result != 0;
    for (Row &row : rows_) {
        if (row.id != id || id == 0) {
            continue;
        }
        // A failure keeps the last good elements, valid and readMs, so the page shows the old
        // values beside the failure text.
        if (failed) {
            ++row.failures;
            row.failure = outcome.failure;
            row.failedMs = now;
            break;
        }
        ++row.reads;
        // When the element count changes, every element is reset to its defaults, losing its value
        // and change time.
        if (row.elements.size() != outcome.elements.size()) {
            row.elements.assign(outcome.elements.size(), Element{});
        }
        for (size_t e = 0; e < outcome.elements.size(); ++e) {
            // Values come as hex text, so "00FF" gives 255; text that starts with no hex digit
            // gives 0.
            uint32_t value =
                static_cast<uint32_t>(std::strtoul(outcome.elements[e].hex.c_str(), nullptr, 16));
            Element &element = row.elements[e];
            // A change is stamped only after the row has had a good read, so the first read never
            // marks every element as changed.
            if (row.valid && element.value != value) {
                element.changedMs = now;
            }
            element.name = outcome.elements[e].gate;
            element.value = value;
        }
        row.valid = true;
        row.readMs = now;
        break;
    }
    ++version_;
}

void State::Trace(const std::string &decoded) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bounded(trace_, decoded, kTraceLines);
    ++version_;
}

void State::Written(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bounded(writes_, line, kWriteLines);
    ++version_;
}

void State::Lines(const std::map<char, StationStatus> &stations, const std::string &health) {
    std::lock_guard<std::mutex> lock(mutex_);
    stations_ = stations;
    health_ = health;
    ++version_;
}

// The command is queued under the lock, and the waiting thread is notified after the lock is
// released. When 64 commands are waiting, Submit returns false and the command is not queued.
bool State::Submit(Command command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= kQueueLimit) {
            return false;
        }
        queue_.push_back(std::move(command));
    }
    arrived_.notify_one();
    return true;
}

// Oldest first: commands run in the order they were submitted.
bool State::Take(Command &command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return false;
    }
    command = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void State::Wait(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes the call return at once when a command is already queued and keeps
    // spurious wake-ups from ending the wait early; the outcome is not reported.
    arrived_.wait_for(lock, wait, [this] { return !queue_.empty(); });
}

void State::Drop() {
    // Declared before the lock, so it is destroyed after the mutex is released: the dropped
    // commands and their `done` callbacks are destroyed outside the lock.
    std::deque<Command> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
}

uint64_t State::Version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

// The whole document is built under one lock, so every part reflects the same version. The reserve
// is only an estimate of about 200 bytes per row; longer output just reallocates.
std::string State::Json() const {
    int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out.reserve(256 + rows_.size() * 200);
    out += "{\"now\":" + std::to_string(now) + ",\"version\":" + std::to_string(version_) +
           ",\"writes\":" + (writesAllowed_ ? "true" : "false") + ",\"plan\":" + JsonString(plan_) +
           ",\"cycle\":" + Number(cycleMs_) + ",\"gates\":[";
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row &row = rows_[i];
        out += i == 0 ? "{" : ",{";
        out += "\"id\":" + std::to_string(row.id) + ",\"typed\":" + JsonString(row.typed) +
               ",\"shown\":" + JsonString(row.shown) + ",\"kind\":\"" + KindText(row.kind) +
               "\",\"station\":" + JsonString(std::string(1, row.station)) +
               ",\"read\":" + std::to_string(row.readMs) +
               ",\"failure\":" + JsonString(row.failure) +
               ",\"failed\":" + std::to_string(row.failedMs) +
               ",\"reads\":" + std::to_string(row.reads) +
               ",\"failures\":" + std::to_string(row.failures) + ",\"elements\":[";
        for (size_t e = 0; e < row.elements.size(); ++e) {
            const Element &element = row.elements[e];
            out += (e == 0 ? "[" : ",[") + JsonString(element.name) + "," +
                   std::to_string(element.value) + "," + std::to_string(element.changedMs) + "]";
        }
        out += "]}";
    }
    out += "],\"stats\":{\"count\":" + std::to_string(count_) +
           ",\"retries\":" + std::to_string(retries_) + ",\"failures\":{";
    bool first = true;
    // Starts at 1 to skip FailureKind::None and lists only kinds seen at least once, so "failures"
    // stays {} until the first failure.
    for (int kind = 1; kind < kFailureKinds; ++kind) {
        if (byKind_[kind] == 0) {
            continue;
        }
        out += (first ? "" : ",") + JsonString(FailureKindName(static_cast<FailureKind>(kind))) +
               ":" + std::to_string(byKind_[kind]);
        first = false;
    }
    // Sorting a copy leaves the ring's order untouched, and that order decides which slot is
    // overwritten next.
    std::vector<double> sorted(times_);
    std::sort(sorted.begin(), sorted.end());
    auto quantile = [&sorted](double p) {
        if (sorted.empty()) {
            return 0.0;
        }
        // Nearest rank: p times the count, rounded up, clamped to 1..count. With 4096 times, p
        // 0.95 gives 3891.2, rounded to 3892, so sorted[3891]. With 4 times the median is
        // sorted[1], the lower middle value.
        size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
        return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
    };
    // Transactions per second over the last ten whole seconds.
    int64_t second = now / 1000;
    uint64_t recent = 0;
    for (const auto &station : seconds_) {
        for (const Second &bucket : station.second) {
            // At second 1005 the buckets 995 to 1004 count, and the current, still filling second
            // is left out; the sum of all stations is divided by 10.
            if (bucket.second >= second - 10 && bucket.second < second) {
                recent += bucket.count;
            }
        }
    }
    out += "},\"median\":" + Number(quantile(0.5)) + ",\"p95\":" + Number(quantile(0.95)) +
           ",\"tps\":" + Number(static_cast<double>(recent) / 10.0) + "},\"series\":{";
    first = true;
    for (const auto &station : seconds_) {
        out += (first ? "" : ",") + JsonString(std::string(1, station.first)) + ":[";
        first = false;
        bool firstBucket = true;
        for (const Second &bucket : station.second) {
            // Each bucket becomes [second, count, mean ms, max ms, failures], where the mean is
            // sumMs divided by count.
            out += (firstBucket ? "[" : ",[") + std::to_string(bucket.second) + "," +
                   std::to_string(bucket.count) + "," +
                   Number(bucket.count ? bucket.sumMs / bucket.count : 0) + "," +
                   Number(bucket.maxMs) + "," + std::to_string(bucket.failures) + "]";
            firstBucket = false;
        }
        out += "]";
    }
    out += "},\"health\":" + JsonString(health_) + ",\"stations\":{";
    first = true;
    // stations_ is replaced whole by each Lines call, so a station missing from the latest post no
    // longer appears.
    for (const auto &station : stations_) {
        const StationStatus &status = station.second;
        out += (first ? "" : ",") + JsonString(std::string(1, station.first)) +
               ":{\"condition\":" + JsonString(StationConditionName(status.condition)) +
               ",\"since\":" + std::to_string(status.sinceMs) +
               ",\"reoccupied\":" + std::to_string(status.reoccupations) +
               ",\"nextProbe\":" + std::to_string(status.nextProbeMs) +
               ",\"probes\":" + std::to_string(status.probes) +
               ",\"cycle\":" + std::to_string(status.medianCycleMs) + "}";
        first = false;
    }
    out += "},\"trace\":[";
    // Trace and write log both list the oldest kept line first.
    for (size_t i = 0; i < trace_.size(); ++i) {
        out += (i == 0 ? "" : ",") + JsonString(trace_[i]);
    }
    out += "],\"log\":[";
    for (size_t i = 0; i < writes_.size(); ++i) {
        out += (i == 0 ? "" : ",") + JsonString(writes_[i]);
    }
    return out + "]}";
}

} // namespace console
} // namespace htpoll
