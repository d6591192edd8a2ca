// What htpoll knows of each station on the line: whether it answers, since
// when it does not, how often it was occupied anew, when a silent one is
// probed next, and how long its poll cycle takes. Fed with each
// transaction's result and the end of each poll; anything else that watches
// the line (a trace follower) can feed it the same way.
#pragma once

#include "diagnosis.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace htpoll {

enum class StationCondition { Unknown, Ok, Silent, NotOccupied, PortGone, Failing };

// "ok", "silent", "not occupied", "port gone", "failing", "unknown".
const char *StationConditionName(StationCondition condition);

struct StationStatus {
    StationCondition condition = StationCondition::Unknown;
    int64_t sinceMs = 0; // when the condition began
    uint64_t reoccupations = 0;
    int64_t nextProbeMs = 0;   // a silent station: its next transaction; 0 when not backed off
    int64_t medianCycleMs = 0; // over the last minute; 0 before two cycles
    uint64_t probes = 0;       // transactions tried while backed off
};

class StationLines {
public:
    // A silent station is tried again after this, doubled on each further
    // silence up to kLongestBackoffMs, while the others keep their cycle.
    static constexpr int64_t kFirstBackoffMs = 2000;
    static constexpr int64_t kLongestBackoffMs = 60000;
    static constexpr int64_t kCycleWindowMs = 60000;

    // One transaction with `station` ended at `nowMs` (kind None: success).
    void Transaction(char station, int64_t nowMs, FailureKind kind);
    // With --reoccupy: may the station be occupied anew now? At most
    // kReoccupations times in kReoccupationWindowMs: a station that loses
    // its occupation more often is held by another master.
    static constexpr size_t kReoccupations = 3;
    static constexpr int64_t kReoccupationWindowMs = 10 * 60 * 1000;
    bool MayReoccupy(char station, int64_t nowMs) const;
    void Reoccupied(char station, int64_t nowMs);
    // A poll ended: every station read in it completes a cycle.
    void PollEnded(int64_t nowMs);
    // May the station be asked now? False while it is backed off.
    bool Due(char station, int64_t nowMs) const;

    const std::map<char, StationStatus> &Stations() const { return status_; }
    // "ok" when every station answers, "down" when none does, else "degraded".
    std::string Health() const;

private:
    struct Cycles {
        std::deque<std::pair<int64_t, int64_t>> samples; // end, length
        int64_t lastEndMs = 0;
        bool readThisPoll = false;
        int64_t backoffMs = 0;
        std::deque<int64_t> reoccupiedMs;
    };
    std::map<char, StationStatus> status_;
    std::map<char, Cycles> cycles_;
};

} // namespace htpoll
