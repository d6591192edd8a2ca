// The session's side of the read planner: a poll of the gates in the reads
// the plan gives, each read through the driver as a host would issue it, and
// each gate's value printed under its own name in the order asked.
#include "console/console.h"
#include "diagnosis.h"
#include "driver_log.h"
#include "driver_session.h"
#include "int_stations.h"
#include "session.h"
#include "storage.h"

#include <algorithm>
#include <cstdio>

namespace htpoll {
namespace {

// The fixed gap of the driver when the INT file sets none.
constexpr uint32_t kDefaultIfgMs = 10;
// A read of a station that is backed off after a silence: not sent, and
// its gates left out of the poll's output.
constexpr int32_t kNotAsked = -2;

std::string Reason() {
    return LastDriverMessage().empty() ? std::string() : "; driver: " + LastDriverMessage();
}

} // namespace

// The executor's reads, issued through the session's one driver.
class DriverSession::PlanReader : public planner::Reader {
public:
    PlanReader(DriverSession &session, uint64_t poll) : session_(session), poll_(poll) {}

    planner::Reply Run(const planner::Read &read) override {
        planner::Reply reply;
        Outcome outcome;
        outcome.poll = poll_;
        outcome.subject = planner::GateName(read.first);
        if (session_.portGone_) {
            reply.result = outcome.result = -1;
            reply.kind = outcome.kind = FailureKind::PortGone;
            reply.failure = outcome.failure = "port gone (" + session_.devicePath_ + ")";
            session_.statistics_.Add(outcome);
            return reply;
        }
        const ParsedGate &first = read.first;
        const char station = static_cast<char>(first.station);
        if (!session_.DueForPolling(station)) {
            reply.result = kNotAsked;
            return reply;
        }
        IoRequest io{};
        io.gateAddress = {first.station, first.memoryType, first.address, first.bit, first.width};
        io.gateType = read.gateType;
        io.count = read.count;
        // Fresh storage of exactly the layout's size for every read: nothing
        // of an earlier read can pass for a value of this one.
        std::vector<uint8_t> storage(StorageSize(read.block, read.kind, read.count), 0);
        io.data = storage.data();
        auto begin = Clock::now();
        reply.result = session_.Call(read.block ? QOR_BLOCK_READ : QOR_SINGLE_READ, &io);
        reply.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        Diagnosis diagnosis =
            Diagnose(DriverMessages(), reply.result != 0, session_.AskedOf(first.station));
        reply.attempts = diagnosis.attempts;
        outcome.result = reply.result;
        outcome.ms = reply.ms;
        outcome.attempts = reply.attempts;
        if (reply.result == 0) {
            reply.values = LoadValues(read.block, read.kind, read.count, storage);
            reply.withOccupation = session_.stationsRead_.insert(first.station).second;
        } else {
            outcome.kind = diagnosis.kind;
            outcome.failure = diagnosis.text;
            session_.AddRecoveryHint(outcome);
            if (!session_.options_.quiet) {
                std::string what = std::string(read.block ? "BlockRead" : "SingleRead") + " of " +
                                   planner::GateName(first) +
                                   (read.block ? " x " + std::to_string(read.count) : "");
                Complain(what + " returned " + std::to_string(reply.result) + Reason());
            }
            session_.CheckNode(outcome, poll_ == 1 && !anyRead_);
            reply.kind = outcome.kind;
            reply.failure = outcome.failure;
        }
        anyRead_ = true;
        session_.statistics_.Add(outcome);
        session_.Learn(station, outcome);
        if (outcome.kind == FailureKind::OccupationLost) {
            session_.Recover(station);
        }
        if (session_.console_ != nullptr) {
            session_.console_->state().Record(0, static_cast<char>(first.station), outcome);
            // The page's commands wait no longer than one read, as between
            // the transactions of an unplanned poll.
            session_.ServeCommands();
        }
        return reply;
    }

    bool Stopped() override { return StopRequested() && session_.options_.loop; }

private:
    DriverSession &session_;
    uint64_t poll_;
    bool anyRead_ = false;
};

bool DriverSession::Planned() const {
    return !options_.noPlan && !options_.IsWrite() && !options_.IsBlock();
}

void DriverSession::EstimateCosts(const ColdStartParams &start) {
    uint32_t gap = kDefaultIfgMs;
    IfgFromDriverMessages(DriverMessages(), gap);
    costs_ = planner::CostModel::Estimated(start.baudRate, start.dataBits, start.stopBits,
                                           start.parity, gap);
}

planner::Plan DriverSession::PlanGates(std::vector<planner::GateRequest> &requests) const {
    requests.clear();
    for (const Gate &gate : gates_) {
        requests.push_back({gate.parsed});
    }
    planner::PlanOptions planOptions;
    planOptions.bitsFromWords = options_.bitsFromWords;
    return planner::BuildPlan(requests, costs_, refusals_, planOptions);
}

void DriverSession::PollPlanned(uint64_t poll) {
    std::vector<planner::GateRequest> requests;
    planner::Plan plan = PlanGates(requests);
    // The console may add and remove gates between two reads: the results
    // go to the gates by their ids.
    std::vector<uint64_t> ids;
    for (const Gate &gate : gates_) {
        ids.push_back(gate.id);
    }
    PlanReader reader(*this, poll);
    auto begin = Clock::now();
    planner::CycleResult cycle = planner::Execute(plan, ids.size(), reader, costs_, refusals_);
    if (console_ != nullptr) {
        char summary[160];
        std::snprintf(summary, sizeof summary,
                      "%u gates in %u reads, estimated %.0f ms a cycle against %.0f ms with "
                      "one read per gate",
                      static_cast<unsigned>(requests.size()),
                      static_cast<unsigned>(plan.reads.size()), plan.PlannedMs(costs_),
                      planner::OneReadPerGateMs(requests, costs_));
        console_->state().Plan(
            summary, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    bool first = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        const planner::GateResult &result = cycle.gates[i];
        auto found = std::find_if(gates_.begin(), gates_.end(),
                                  [&ids, i](const Gate &gate) { return gate.id == ids[i]; });
        if (!result.done || found == gates_.end() || result.result == kNotAsked) {
            continue; // the cycle was stopped before its read, the gate removed, or backed off
        }
        const Gate &gate = *found;
        Outcome outcome;
        outcome.poll = poll;
        outcome.firstOfPoll = first;
        first = false;
        outcome.subject = gate.shown;
        outcome.result = result.result;
        outcome.ms = result.ms;
        outcome.attempts = result.attempts;
        if (result.result == 0) {
            outcome.elements.push_back(
                {gate.shown, DecimalText(result.kind, result.value, options_.signedValues),
                 HexText(result.kind, result.value)});
        } else {
            outcome.kind = result.failureKind;
            outcome.failure = result.failure;
            Fail(gate.shown + ": " + outcome.failure);
            exitStatus_ = kExitFailure;
        }
        output_.Write(outcome);
        if (console_ != nullptr) {
            console_->state().Record(gate.id, static_cast<char>(gate.parsed.station), outcome,
                                     false);
            console_->FollowTrace();
        }
    }
}

int DriverSession::ShowPlan(ColdStartParams &start) {
    start.openPort = 0;
    int32_t result = Call(QOR_COLD_START, &start);
    if (result != 0) {
        Complain("ColdStart returned " + std::to_string(result) + Reason());
        Call(QOR_END, nullptr);
        return kExitFailure;
    }
    EstimateCosts(start);
    if (PrepareGates()) {
        std::vector<planner::GateRequest> requests;
        planner::Plan plan = PlanGates(requests);
        std::fputs(planner::DescribePlan(plan, requests, costs_).c_str(), stdout);
    }
    Call(QOR_END, nullptr);
    return exitStatus_;
}

} // namespace htpoll
