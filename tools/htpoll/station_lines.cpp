/*
 * Keeps per station a condition derived from each transaction's failure kind, a doubling backoff
 * for silent stations, a limit on reoccupations and a median cycle time. Transaction feeds every
 * outcome, Due says whether a backed-off station may be asked again, and PollEnded, called at the
 * end of each poll, turns the stations read in it into cycle samples. status_ holds what is shown,
 * cycles_ the working state.
 */
#include "station_lines.h"

#include <algorithm>
#include <vector>

namespace htpoll {

const char *StationConditionName(StationCondition condition) {
    switch (condition) {
    case StationCondition::Ok:
        return "ok";
    case StationCondition::Silent:
        return "silent";
    case StationCondition::NotOccupied:
        return "not occupied";
    case StationCondition::PortGone:
        return "port gone";
    case StationCondition::Failing:
        return "failing";
    case StationCondition::Unknown:
        break;
    }
    return "unknown";
}

namespace {

// Any failure kind not listed here counts as Failing.
StationCondition ConditionOf(FailureKind kind) {
    switch (kind) {
    case FailureKind::None:
        return StationCondition::Ok;
    case FailureKind::NoAnswer:
        return StationCondition::Silent;
    case FailureKind::OccupationLost:
        return StationCondition::NotOccupied;
    case FailureKind::PortGone:
        return StationCondition::PortGone;
    case FailureKind::ResponseCode:
        return StationCondition::Ok; // it answers; the gate is what it refuses
    default:
        // A refused gate or a damaged reply: the station is there.
        return StationCondition::Failing;
    }
}

} // namespace

void StationLines::Transaction(char station, int64_t nowMs, FailureKind kind) {
    StationStatus &status = status_[station];
    Cycles &cycles = cycles_[station];
    StationCondition condition = ConditionOf(kind);
    if (condition != status.condition) {
        status.condition = condition;
        status.sinceMs = nowMs;
    }
    // A pending probe time means the station was backed off, so this transaction counts as a probe
    // of it.
    if (status.nextProbeMs != 0) {
        ++status.probes;
    }
    // Only silence holds the line for all its attempts: a station that
    // answers, if only to refuse, costs no more than one that reads.
    if (condition == StationCondition::Silent) {
        // Successive silences give kFirstBackoffMs, then twice and four times that, capped at
        // kLongestBackoffMs; any other condition resets the backoff, so the station is due at
        // once.
        cycles.backoffMs = cycles.backoffMs == 0
                               ? kFirstBackoffMs
                               : std::min(cycles.backoffMs * 2, kLongestBackoffMs);
        status.nextProbeMs = nowMs + cycles.backoffMs;
    } else {
        cycles.backoffMs = 0;
        status.nextProbeMs = 0;
    }
    // Only an Ok transaction marks the station as read, so PollEnded samples only stations that
    // answered.
    if (condition == StationCondition::Ok) {
        cycles.readThisPoll = true;
    }
}

bool StationLines::MayReoccupy(char station, int64_t nowMs) const {
    auto found = cycles_.find(station);
    if (found == cycles_.end()) {
        return true;
    }
    // Counts the reoccupations within the last kReoccupationWindowMs; a station never seen may
    // always be reoccupied.
    size_t recent = 0;
    for (int64_t ms : found->second.reoccupiedMs) {
        recent += ms > nowMs - kReoccupationWindowMs ? 1 : 0;
    }
    return recent < kReoccupations;
}

void StationLines::Reoccupied(char station, int64_t nowMs) {
    StationStatus &status = status_[station];
    ++status.reoccupations;
    std::deque<int64_t> &times = cycles_[station].reoccupiedMs;
    times.push_back(nowMs);
    // Only the last kReoccupations times are kept, which is all MayReoccupy needs to count.
    while (times.size() > kReoccupations) {
        times.pop_front();
    }
    // After a reoccupation the station's condition is unknown until its next transaction.
    if (status.condition == StationCondition::NotOccupied) {
        status.condition = StationCondition::Unknown;
        status.sinceMs = nowMs;
    }
}

void StationLines::PollEnded(int64_t nowMs) {
    for (auto &entry : cycles_) {
        Cycles &cycles = entry.second;
        if (!cycles.readThisPoll) {
            continue;
        }
        cycles.readThisPoll = false;
        // The first poll that reads a station only sets lastEndMs; a cycle is the time between the
        // ends of two polls that read it.
        if (cycles.lastEndMs != 0) {
            cycles.samples.emplace_back(nowMs, nowMs - cycles.lastEndMs);
        }
        cycles.lastEndMs = nowMs;
        // The last minute, but never less than the latest cycle.
        while (cycles.samples.size() > 1 && cycles.samples.front().first < nowMs - kCycleWindowMs) {
            cycles.samples.pop_front();
        }
        std::vector<int64_t> lengths;
        lengths.reserve(cycles.samples.size());
        for (const auto &sample : cycles.samples) {
            lengths.push_back(sample.second);
        }
        if (!lengths.empty()) {
            // For an even count this picks the upper median: lengths 100, 120, 130 and 200 give
            // index 2, so 130.
            std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
            status_[entry.first].medianCycleMs = lengths[lengths.size() / 2];
        }
    }
}

bool StationLines::Due(char station, int64_t nowMs) const {
    auto found = status_.find(station);
    return found == status_.end() || found->second.nextProbeMs == 0 ||
           nowMs >= found->second.nextProbeMs;
}

std::string StationLines::Health() const {
    size_t ok = 0, known = 0;
    for (const auto &entry : status_) {
        if (entry.second.condition == StationCondition::Unknown) {
            continue;
        }
        ++known;
        ok += entry.second.condition == StationCondition::Ok ? 1 : 0;
    }
    // Unknown stations are skipped; with none known or all known ones Ok the result is ok, with
    // none Ok it is down, else degraded.
    if (known == 0 || ok == known) {
        return "ok";
    }
    return ok == 0 ? "down" : "degraded";
}

} // namespace htpoll
