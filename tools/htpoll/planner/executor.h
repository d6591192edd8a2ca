// Runs a plan through a reader of the driver: each read once, a block that
// the controller refuses with a response code split in halves down to single
// cells, and the value of every requested gate taken out of the read that
// served it.
#pragma once

#include "diagnosis.h"
#include "planner/plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace htpoll {
namespace planner {

// What one transaction gave.
struct Reply {
    int32_t result = 0;
    FailureKind kind = FailureKind::None;
    std::string failure; // the failure in plain words
    int attempts = 1;
    double ms = 0;
    // The read began with the occupation of its station: its time says
    // nothing about the cost of a read.
    bool withOccupation = false;
    // One value per element of the read, as the driver stored them; looked
    // at only when `result` is 0.
    std::vector<uint32_t> values;
};

// The driver's side: one SingleRead or BlockRead.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Reply Run(const Read &read) = 0;
    // True when the cycle is to end before its next read (Ctrl-C).
    virtual bool Stopped() { return false; }
};

// What one requested gate got in a cycle.
struct GateResult {
    bool done = false; // false: the cycle ended before the gate's read
    int32_t result = 0;
    Kind kind = Kind::Word;
    uint32_t value = 0;
    FailureKind failureKind = FailureKind::None;
    std::string failure;
    int attempts = 1;
    double ms = 0;
};

struct Transaction {
    Read read;
    Reply reply;
};

struct CycleResult {
    std::vector<GateResult> gates; // by requested gate
    std::vector<Transaction> transactions;
};

// One cycle of `plan` for `gateCount` requested gates. Successful reads of
// one attempt refine `costs`; cells refused on their own are remembered in
// `refusals`.
CycleResult Execute(const Plan &plan, size_t gateCount, Reader &reader, CostModel &costs,
                    RefusalMemory &refusals);

} // namespace planner
} // namespace htpoll
