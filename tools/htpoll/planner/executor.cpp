/*
 * Runs a plan's reads in order through a Reader, filling one GateResult per requested gate and
 * logging every transaction, including the halves of split reads. A Cycle holds the reader, cost
 * model and refusal memory by reference for one Execute call. Run either publishes a successful
 * reply into the gates it serves, or splits a multi-element read refused with a response code and
 * recurses, or marks the read's gates failed. Single-attempt successes without occupation refine
 * the costs, and refused reads with at most one distinct element are remembered for later plans.
 */
#include "planner/executor.h"

#include <algorithm>

namespace htpoll {
namespace planner {
namespace {

class Cycle {
public:
    Cycle(size_t gateCount, Reader &reader, CostModel &costs, RefusalMemory &refusals)
        : reader_(reader), costs_(costs), refusals_(refusals) {
        result_.gates.resize(gateCount);
    }

    void Run(const Read &read) {
        // Checked before every read, halves included, so gates not reached keep done false.
        if (reader_.Stopped()) {
            return;
        }
        Reply reply = reader_.Run(read);
        result_.transactions.push_back({read, reply});
        // A result of 0 with fewer values than cells still falls through to the failure path.
        if (reply.result == 0 && reply.values.size() >= static_cast<size_t>(read.count)) {
            Publish(read, reply);
            return;
        }
        std::vector<int32_t> elements = Elements(read);
        if (reply.kind == FailureKind::ResponseCode && elements.size() > 1) {
            // The controller refused something inside the block: each half
            // again, so that one bad gate costs only its own reads.
            const int32_t split = elements[elements.size() / 2];
            std::vector<Use> low;
            std::vector<Use> high;
            for (const Use &use : read.uses) {
                (use.element < split ? low : high).push_back(use);
            }
            Run(ReadOfUses(read, low));
            Run(ReadOfUses(read, high));
            return;
        }
        if (reply.kind == FailureKind::ResponseCode && read.first.bit < 0) {
            refusals_.Remember(read.CellAt(0));
        }
        Fail(read, reply);
    }

    CycleResult Take() { return std::move(result_); }

private:
    // Several uses can share one element, such as different bits of one word, hence the
    // deduplication.
    static std::vector<int32_t> Elements(const Read &read) {
        std::vector<int32_t> elements;
        for (const Use &use : read.uses) {
            elements.push_back(use.element);
        }
        std::sort(elements.begin(), elements.end());
        elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
        return elements;
    }

    void Publish(const Read &read, const Reply &reply) {
        // Repeated attempts and a station occupation add time unrelated to the read's size, so
        // only clean replies feed the cost model. A lone bit read counts as width 1.
        if (reply.attempts == 1 && !reply.withOccupation) {
            const int32_t width = read.first.bit >= 0 ? 1 : read.first.width;
            costs_.Measure(reply.ms, DataCharacters(width, read.count));
        }
        for (const Use &use : read.uses) {
            GateResult &gate = result_.gates[use.gate];
            gate = GateResult{};
            gate.done = true;
            gate.attempts = reply.attempts;
            gate.ms = reply.ms;
            // Indexing is bounded by the values.size() >= count check in Run.
            uint32_t value = reply.values[static_cast<size_t>(use.element)];
            if (use.bit >= 0) {
                gate.kind = Kind::Bit;
                // For example, a word of 0x0014 with bit 2 gives 1.
                gate.value = (value >> use.bit) & 1u;
            } else {
                gate.kind = read.kind;
                gate.value = value;
            }
        }
    }

    void Fail(const Read &read, const Reply &reply) {
        for (const Use &use : read.uses) {
            GateResult &gate = result_.gates[use.gate];
            gate = GateResult{};
            gate.done = true;
            gate.kind = use.bit >= 0 ? Kind::Bit : read.kind;
            // A reply with result 0 but too few values is still reported with result 1.
            gate.result = reply.result != 0 ? reply.result : 1;
            gate.failureKind = reply.kind;
            gate.failure = reply.failure;
            gate.attempts = reply.attempts;
            gate.ms = reply.ms;
        }
    }

    Reader &reader_;
    CostModel &costs_;
    RefusalMemory &refusals_;
    CycleResult result_;
};

} // namespace

CycleResult Execute(const Plan &plan, size_t gateCount, Reader &reader, CostModel &costs,
                    RefusalMemory &refusals) {
    Cycle cycle(gateCount, reader, costs, refusals);
    for (const Read &read : plan.reads) {
        cycle.Run(read);
    }
    // The result is moved out, so the cycle is not used after this call.
    return cycle.Take();
}

} // namespace planner
} // namespace htpoll
