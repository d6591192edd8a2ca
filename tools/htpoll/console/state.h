// What the console shows, shared by the polling thread (which alone talks to
// the driver and fills it) and the server thread (which reads it and queues
// the page's commands). One mutex guards it; every collection is bounded.
#pragma once

#include "options.h"
#include "output.h"
#include "station_lines.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace htpoll {
namespace console {

// Milliseconds since the epoch, as the page's clock counts.
int64_t NowMs();

enum class CommandType { AddGate, RemoveGate, Write, Explain, WarmStart };

// A request of the page that needs the driver: run by the polling thread
// between two transactions. `done` is called there once, with an HTTP
// status and a message for the page.
struct Command {
    CommandType type = CommandType::Explain;
    std::string gate;   // as typed on the page; the station letter of a warm start
    uint64_t id = 0;    // of the gate to remove
    int64_t value = 0;  // to write, range-checked for the gate's kind
    std::string source; // who asked: the peer's address
    std::function<void(int status, const std::string &message)> done;
};

// JSON string literal of any bytes: quotes, backslashes, control characters
// and bytes beyond ASCII escaped, so that the result is plain ASCII.
std::string JsonString(const std::string &text);

class State {
public:
    static constexpr size_t kQueueLimit = 64;
    static constexpr size_t kGateLimit = 1000;
    static constexpr size_t kTraceLines = 60;
    static constexpr size_t kWriteLines = 20;
    static constexpr size_t kTimes = 4096;  // for the median and 95th percentile
    static constexpr size_t kSeconds = 300; // of the plot, per station

    explicit State(bool writesAllowed) : writesAllowed_(writesAllowed) {}

    // Polling thread.
    void AddGate(uint64_t id, const std::string &typed, const std::string &shown, Kind kind,
                 char station);
    void RemoveGate(uint64_t id);
    // One transaction of gate `id` (0 for a write from the page). A gate
    // served by a planned read comes with `transaction` false: the read
    // itself is recorded once, with id 0.
    void Record(uint64_t id, char station, const Outcome &outcome, bool transaction = true);
    // The plan of the poll's reads in one line, and the last poll's cycle time.
    void Plan(const std::string &summary, double cycleMs);
    void Trace(const std::string &decoded);
    void Written(const std::string &line);
    // The stations' condition as the polling thread knows it.
    void Lines(const std::map<char, StationStatus> &stations, const std::string &health);
    // Takes the oldest command, if any.
    bool Take(Command &command);
    // Waits up to `wait` for a command to arrive.
    void Wait(std::chrono::milliseconds wait);
    // Commands never run (at the end); their `done` is not called.
    void Drop();
    size_t GateCount() const;

    // Server thread.
    bool Submit(Command command); // false when the queue is full
    uint64_t Version() const;
    std::string Json() const;
    bool WritesAllowed() const { return writesAllowed_; }

private:
    struct Element {
        std::string name;
        uint32_t value = 0;
        int64_t changedMs = 0; // 0 until a value differs from one read before
    };
    struct Row {
        uint64_t id = 0;
        std::string typed, shown;
        Kind kind = Kind::Word;
        char station = '?';
        std::vector<Element> elements;
        bool valid = false;
        int64_t readMs = 0;
        std::string failure;
        int64_t failedMs = 0;
        uint64_t reads = 0, failures = 0;
    };
    struct Second {
        int64_t second = 0;
        uint32_t count = 0, failures = 0;
        double sumMs = 0, maxMs = 0;
    };

    // With mutex_ held: the line's statistics, and the gate's row.
    void RecordTransaction(int64_t now, char station, const Outcome &outcome);
    void RecordRow(int64_t now, uint64_t id, const Outcome &outcome);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    const bool writesAllowed_;
    uint64_t version_ = 1;
    std::vector<Row> rows_;
    std::deque<Command> queue_;
    std::deque<std::string> trace_, writes_;
    std::map<char, std::deque<Second>> seconds_;
    std::map<char, StationStatus> stations_;
    std::string health_ = "ok";
    std::vector<double> times_; // a ring of kTimes
    size_t nextTime_ = 0;
    uint64_t count_ = 0, retries_ = 0;
    std::string plan_;
    double cycleMs_ = 0;
    uint64_t byKind_[kFailureKinds] = {};
};

} // namespace console
} // namespace htpoll
