// The read planner in-process: which reads a list of gates becomes, and how
// the executor runs them against a scripted controller memory that refuses
// addresses beyond its end, falls silent or sends undecodable data.
#include "planner/executor.h"
#include "planner/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using htpoll::FailureKind;
using htpoll::Kind;
using htpoll::ParsedGate;
using namespace htpoll::planner;

namespace {

// Memory type codes as the driver's parser numbers them, only the ones these tests use. G gives
// every code of 16 or above a width of 32 bits, so LR (18) is a double word and the rest are words
// or bits.
enum Type : int32_t {
    BR = 2,
    BT = 5,
    WX = 8,
    WY = 9,
    WR = 10,
    WL = 11,
    WM = 12,
    TC = 13,
    DF = 14,
    DN = 15,
    LR = 18,
};

// A gate as the driver's parser returns it: bit-in-word gates carry the word
// type and the bit, double words half the even word address.
GateRequest G(char station, int32_t type, int32_t address, int32_t bit = -1) {
    // Bit memories get width 1, codes from 16 up get 32, and every other type gets 16. That
    // includes a bit-in-word gate, which keeps its word type's width and carries the bit
    // separately.
    int32_t width = 16;
    if (type == BR || type == BT || type == DF || type == DN) {
        width = 1;
    } else if (type >= 16) {
        width = 32;
    }
    return {ParsedGate{station, type, address, bit, width}};
}

// The refusal memory's key for a gate is station, type, width and address. The bit is left out, so
// every bit of a word maps to the same cell as that word.
Cell CellOf(const GateRequest &gate) {
    return {gate.parsed.station, gate.parsed.memoryType, gate.parsed.width, gate.parsed.address};
}

// 19200 baud, 7 data bits, even parity, one stop bit, 10 ms gap: 0.521 ms a
// character, 44.5 ms fixed; a lone word read costs as much as 89 characters.
CostModel LineCosts() {
    // The PlanCosts test pins what this gives: 10 bits a character at 19200 baud, so 10/19.2 =
    // 0.521 ms a character. The fixed cost is 47 characters plus 20 ms, which is 44.48 ms a read.
    return CostModel::Estimated(19200, 7, 0, 2, 10);
}

// A line whose reads each take 100 ms more than their characters.
CostModel SlowReplies() {
    CostModel costs = LineCosts();
    // A measured transaction is its total time less its characters' time. Four characters that
    // took 100 ms beyond their own time make the fixed cost 100 ms instead of 44.5 ms, so filling
    // longer gaps pays.
    costs.Measure(100 + costs.CharacterMs() * 4, 4);
    return costs;
}

// "BlockRead AWR00010 x 3 t0: 0@0 2@1 1@2" - the gates by index at their
// element, a bit of a word as "@element.bit".
std::vector<std::string> Summary(const Plan &plan) {
    // Each read is one line. After the read's name comes t and its gateType; the cases show 0 for
    // words, 4 for double words and 6 for bits. Then comes each use as gate index @ element, and a
    // bit of a word adds .bit.
    std::vector<std::string> lines;
    for (const Read &read : plan.reads) {
        std::string line = ReadName(read) + " t" + std::to_string(read.gateType) + ":";
        for (const Use &use : read.uses) {
            line += " " + std::to_string(use.gate) + "@" + std::to_string(use.element);
            if (use.bit >= 0) {
                line += "." + std::to_string(use.bit);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// Makes count gates on consecutive addresses starting at from, each a whole cell with no bit.
std::vector<GateRequest> Neighbours(char station, int32_t type, int32_t from, int32_t count) {
    std::vector<GateRequest> gates;
    for (int32_t i = 0; i < count; ++i) {
        gates.push_back(G(station, type, from + i));
    }
    return gates;
}

// Most cases give only name, gates and expected; the defaults are the line's estimated costs, no
// refused cells and bits of words read on their own.
struct PlanCase {
    const char *name;
    std::vector<GateRequest> gates;
    std::vector<std::string> expected;
    CostModel costs = LineCosts();
    // Gates whose cells are remembered as refused before the plan is built.
    std::vector<GateRequest> refused = {};
    bool bitsFromWords = false;
};

TEST(Planner, GroupsGatesIntoTheFewestReads) {
    const std::vector<PlanCase> cases = {
        {"a lone gate keeps its SingleRead", {G('A', WR, 0x10)}, {"SingleRead AWR00010 t0: 0@0"}},
        {"neighbours in any order form one block, each gate at its own element",
         {G('A', WR, 0x12), G('A', WR, 0x10), G('A', WR, 0x11)},
         {"BlockRead AWR00010 x 3 t0: 1@0 2@1 0@2"}},
        {"a gate asked twice is read once and served twice",
         {G('A', WR, 0x10), G('A', WR, 0x10)},
         {"SingleRead AWR00010 t0: 0@0 1@0"}},
        {"stations and memory types are never merged",
         {G('A', WR, 0x10), G('B', WR, 0x11), G('A', WM, 0x11), G('A', LR, 0x09)},
         {"SingleRead AWR00010 t0: 0@0", "SingleRead BWR00011 t0: 1@0",
          "SingleRead AWM00011 t0: 2@0", "SingleRead ALR00012 t4: 3@0"}},
        {"a gap is filled while it costs less than a read of its own",
         {G('A', WR, 0x10), G('A', WR, 0x26)},
         {"BlockRead AWR00010 x 23 t0: 0@0 1@22"}},
        {"a gap one word longer costs more than a read of its own",
         {G('A', WR, 0x10), G('A', WR, 0x27)},
         {"SingleRead AWR00010 t0: 0@0", "SingleRead AWR00027 t0: 1@0"}},
        {"a measured slow reply makes longer gaps worth filling",
         {G('A', WR, 0x10), G('A', WR, 0x27)},
         {"BlockRead AWR00010 x 24 t0: 0@0 1@23"},
         SlowReplies()},
        {"double words are blocks of double words",
         {G('A', LR, 0x20), G('A', LR, 0x21)},
         {"BlockRead ALR00040 x 2 t4: 0@0 1@1"}},
        {"bits of their own memory merge over longer gaps",
         {G('A', BR, 0x10), G('A', BR, 0x80), G('A', BT, 7), G('A', BT, 9)},
         {"BlockRead ABR00010 x 113 t6: 0@0 1@112", "BlockRead ABT00007 x 3 t6: 2@0 3@2"}},
        {"timers and counters are words",
         {G('A', TC, 100), G('A', TC, 103)},
         {"BlockRead ATC00100 x 4 t0: 0@0 1@3"}},
        {"DF bits merge within their group of 256",
         {G('A', DF, 256 + 5), G('A', DF, 256 + 90)},
         {"BlockRead ADF00105 x 86 t6: 0@0 1@85"}},
        {"DF bits 100 to 255 have no gate text and are never read",
         {G('A', DF, 99), G('A', DF, 256)},
         {"SingleRead ADF00099 t6: 0@0", "SingleRead ADF00100 t6: 1@0"}},
        {"DN alike", {G('A', DN, 98), G('A', DN, 99)}, {"BlockRead ADN00098 x 2 t6: 0@0 1@1"}},
        {"a refused gate is read alone",
         {G('A', WR, 0x10), G('A', WR, 0x11), G('A', WR, 0x12)},
         {"SingleRead AWR00010 t0: 0@0", "SingleRead AWR00011 t0: 1@0",
          "SingleRead AWR00012 t0: 2@0"},
         LineCosts(),
         {G('A', WR, 0x11)}},
        {"a block never covers a refused cell, asked for or not",
         {G('A', WR, 0x10), G('A', WR, 0x12), G('A', WR, 0x13)},
         {"SingleRead AWR00010 t0: 0@0", "BlockRead AWR00012 x 2 t0: 1@0 2@1"},
         LineCosts(),
         {G('A', WR, 0x11)}},
        {"an address that wrapped below zero is read alone",
         {G('A', WR, -1), G('A', WR, 0), G('A', WR, 1)},
         {"SingleRead (station A, WR word 0xFFFFFFFF) t0: 0@0",
          "BlockRead AWR00000 x 2 t0: 1@0 2@1"}},
        {"bits of words stay single by default",
         {G('A', WX, 0x10, 5), G('A', WX, 0x10), G('A', WX, 0x10, 5)},
         {"SingleRead ABX00105 t6: 0@0 2@0", "SingleRead AWX00010 t0: 1@0"}},
        {"bits of words served from the word when asked",
         {G('A', WX, 0x10, 5), G('A', WX, 0x10), G('A', WX, 0x20, 3), G('A', WM, 0x3, 15)},
         {"BlockRead AWX00010 x 17 t0: 0@0.5 1@0 2@16.3", "SingleRead AWM00003 t0: 3@0.15"},
         LineCosts(),
         {},
         true},
    };
    // Each case builds its own refusal memory, so a refusal in one case never shapes the plan of
    // another.
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        RefusalMemory refusals;
        for (const GateRequest &gate : c.refused) {
            refusals.Remember(CellOf(gate));
        }
        PlanOptions options;
        options.bitsFromWords = c.bitsFromWords;
        // The cases show the plan's rules. Uses are listed by element, so gates 0x12, 0x10, 0x11
        // give 1@0 2@1 0@2. For gaps, 0x10 and 0x26 leave 21 filler words, which still cost less
        // than a read of its own, while 0x27 leaves 22, which does not. A DF address of 256 + 5
        // has the gate text ADF00105.
        EXPECT_EQ(Summary(BuildPlan(c.gates, c.costs, refusals, options)), c.expected);
    }
}

// The largest block per memory is 120 words, 60 double words or 240 bits. With limit + 1
// neighbours, the first limit gates fill one block and the last gate is left over.
TEST(Planner, BlocksStayWithinTheDriversLimits) {
    struct Case {
        int32_t type;
        int32_t limit;
        const char *first;
        const char *rest;
    } cases[] = {
        {WR, 120, "BlockRead AWR00000 x 120 t0", "SingleRead AWR00078 t0"},
        {LR, 60, "BlockRead ALR00000 x 60 t4", "SingleRead ALR00078 t4"},
        {BR, 240, "BlockRead ABR00000 x 240 t6", "SingleRead ABR000F0 t6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        // Addresses 0 to limit: for LR the last one is double word 60, shown by its word address
        // 120 (0x78), and for BR it is bit 240 (0xF0).
        std::vector<GateRequest> gates = Neighbours('A', c.type, 0, c.limit + 1);
        Plan plan = BuildPlan(gates, LineCosts(), RefusalMemory(), PlanOptions());
        ASSERT_EQ(plan.reads.size(), 2u);
        // Only the read's name is compared here; the count of its uses is checked on the next
        // line.
        EXPECT_EQ(Summary(plan)[0].substr(0, std::string(c.first).size()), c.first);
        EXPECT_EQ(plan.reads[0].uses.size(), static_cast<size_t>(c.limit));
        // The leftover gate has index limit and sits at element 0 of its own SingleRead.
        EXPECT_EQ(Summary(plan)[1], std::string(c.rest) + ": " + std::to_string(c.limit) + "@0");
    }
}

// AWR00010 is asked twice, so there are 6 gates. Five of them share one 9-word block with 5 filler
// words (0x11–0x12 and 0x15–0x17). The bit of a word stays single because bitsFromWords is off.
TEST(Planner, PlanTextShowsGatesFillerAndCycleTimes) {
    std::vector<GateRequest> gates = {G('A', WR, 0x10), G('A', WR, 0x13),    G('A', WR, 0x14),
                                      G('A', WR, 0x18), G('A', WX, 0x10, 5), G('A', WR, 0x10)};
    Plan plan = BuildPlan(gates, LineCosts(), RefusalMemory(), PlanOptions());
    std::string text = DescribePlan(plan, gates, LineCosts());
    // The cycle is the sum of the two reads, 63.2 + 45.5 ms. The ratio is 278.3 / 108.8, about
    // 2.6.
    EXPECT_EQ(text, "plan: 6 gates on 1 station in 2 reads (1 BlockRead, 1 SingleRead)\n"
                    "read 1: BlockRead AWR00010 x 9 (9 words, gateType 0, 63.2 ms)\n"
                    "  gates  AWR00010 AWR00013 AWR00014 AWR00018\n"
                    "  filler 5: AWR00011-AWR00012, AWR00015-AWR00017\n"
                    "read 2: SingleRead ABX00105 (1 bit, gateType 6, 45.5 ms)\n"
                    "  gates  ABX00105\n"
                    "cycle: 108.8 ms planned, 278.3 ms with one read per gate (2.6x)\n"
                    "costs estimated before the first transaction from the line settings "
                    "(19200 baud, 10 bits a character: 0.521 ms) and the inter-frame gap (10 ms): "
                    "44.5 ms fixed a read, not counting the controller's reply latency\n");
}

// A controller memory for the executor: every cell holds a value made from
// its address; some addresses lie beyond the memory, a station may be
// silent, and the data of a read may not decode.
class ScriptedController : public Reader {
public:
    // Any read that covers one of these addresses is refused, even when the address lies in
    // filler.
    std::set<int32_t> beyondMemory; // word addresses refused with response code 02
    bool silent = false;
    // Like silent, this fails the read before any value is made, only with a different failure
    // kind and text.
    bool occupationLost = false;
    bool undecodable = false;
    // Copied into every reply; the executor must not take such a read's time as a measure of the
    // fixed cost.
    bool occupying = false; // every read begins with the station's occupation
    // Every reply reports this time. OnlyPlainReadsMeasureTheFixedCost sets it to 300.
    double ms = 40;
    // Negative means the controller never asks to stop. Otherwise Stopped turns true once this
    // many reads have run.
    int stopAfter = -1;
    // The name of every read run, in order. Cycle clears it first, so it holds one cycle's reads,
    // halved reads included.
    std::vector<std::string> reads;

    // Each address gets a value of its own: address × 7 + 3, so 0x11 (17) gives 122. A value
    // served from the wrong element therefore shows.
    static uint32_t ValueAt(int32_t address) { return static_cast<uint32_t>(address) * 7 + 3; }

    Reply Run(const Read &read) override {
        reads.push_back(ReadName(read));
        Reply reply;
        reply.ms = ms;
        reply.withOccupation = occupying;
        // The failure of a silent or lost station is reported after 12 attempts and carries no
        // values.
        if (silent || occupationLost) {
            reply.result = 1;
            reply.kind = silent ? FailureKind::NoAnswer : FailureKind::OccupationLost;
            reply.failure = silent ? "no answer from station A: 12 attempts" : "occupation lost";
            reply.attempts = 12;
            return reply;
        }
        for (int32_t e = 0; e < read.count; ++e) {
            // The refusal stops at the first cell beyond memory, keeping only the values of the
            // elements before it.
            if (beyondMemory.count(read.first.address + e) != 0) {
                reply.result = 1;
                reply.kind = FailureKind::ResponseCode;
                reply.failure = "response code 02 to command 40";
                return reply;
            }
            reply.values.push_back(ValueAt(read.first.address + e));
        }
        // Here every value is in the reply, yet the read fails; the executor must publish none of
        // them.
        if (undecodable) {
            // The first elements were stored before the bad one.
            reply.result = 1;
            reply.kind = FailureKind::Other;
            reply.failure = "StoreData: illegal HEX data in block";
        }
        return reply;
    }

    bool Stopped() override { return stopAfter >= 0 && reads.size() >= size_t(stopAfter); }
};

struct CycleOf {
    std::vector<std::string> reads;
    std::vector<GateResult> gates;
};

// The plan is built from the refusals as they stand. Execute may add to them, so a cell refused in
// one call is kept apart in the next call's plan.
CycleOf Cycle(const std::vector<GateRequest> &gates, ScriptedController &controller,
              RefusalMemory &refusals, const PlanOptions &options = PlanOptions()) {
    CostModel costs = LineCosts();
    controller.reads.clear();
    Plan plan = BuildPlan(gates, costs, refusals, options);
    CycleResult result = Execute(plan, gates.size(), controller, costs, refusals);
    // Each read the controller ran, halved ones included, must appear as one transaction.
    EXPECT_EQ(result.transactions.size(), controller.reads.size());
    return {controller.reads, result.gates};
}

TEST(PlanExecutor, ARefusedBlockIsHalvedDownToTheRefusedGateWhichIsThenKeptApart) {
    std::vector<GateRequest> gates = Neighbours('A', WR, 0x10, 8);
    ScriptedController controller;
    controller.beyondMemory = {0x15};
    RefusalMemory refusals;
    CycleOf first = Cycle(gates, controller, refusals);
    // Halving trace for address 0x15. The x8 block fails. Its half AWR00010 x 4 succeeds. The
    // other half, AWR00014 x 4, fails, and so does its half x 2, whose two gates are then read
    // alone. Last comes the untried half AWR00016 x 2, for 7 reads in all.
    EXPECT_EQ(first.reads,
              (std::vector<std::string>{"BlockRead AWR00010 x 8", "BlockRead AWR00010 x 4",
                                        "BlockRead AWR00014 x 4", "BlockRead AWR00014 x 2",
                                        "SingleRead AWR00014", "SingleRead AWR00015",
                                        "BlockRead AWR00016 x 2"}));
    ASSERT_EQ(first.gates.size(), 8u);
    for (size_t i = 0; i < gates.size(); ++i) {
        SCOPED_TRACE(i);
        const GateResult &gate = first.gates[i];
        EXPECT_TRUE(gate.done);
        if (gates[i].parsed.address == 0x15) {
            EXPECT_EQ(gate.result, 1);
            EXPECT_EQ(gate.failureKind, FailureKind::ResponseCode);
            EXPECT_EQ(gate.failure, "response code 02 to command 40");
        } else {
            EXPECT_EQ(gate.result, 0);
            EXPECT_EQ(gate.value, ScriptedController::ValueAt(gates[i].parsed.address));
        }
    }
    EXPECT_TRUE(refusals.Refused(CellOf(G('A', WR, 0x15))));
    EXPECT_EQ(refusals.Size(), 1u);

    // Once 0x15 is learned, the block stops just before it (0x10–0x14, 5 words). 0x15 is read
    // alone and 0x16–0x17 follow: 3 reads.
    CycleOf learned = Cycle(gates, controller, refusals);
    EXPECT_EQ(learned.reads,
              (std::vector<std::string>{"BlockRead AWR00010 x 5", "SingleRead AWR00015",
                                        "BlockRead AWR00016 x 2"}));
}

TEST(PlanExecutor, FailuresOtherThanARefusalFailTheWholeBlockOnce) {
    struct Case {
        const char *name;
        bool silent;
        bool occupationLost;
        bool undecodable;
        FailureKind kind;
        const char *failure;
    } cases[] = {
        {"no answer", true, false, false, FailureKind::NoAnswer,
         "no answer from station A: 12 attempts"},
        {"occupation lost", false, true, false, FailureKind::OccupationLost, "occupation lost"},
        {"values that do not decode publish none", false, false, true, FailureKind::Other,
         "StoreData: illegal HEX data in block"},
    };
    // 100 neighbours fit in one block under the limit of 120 words.
    std::vector<GateRequest> gates = Neighbours('A', WR, 0x10, 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedController controller;
        controller.silent = c.silent;
        controller.occupationLost = c.occupationLost;
        controller.undecodable = c.undecodable;
        RefusalMemory refusals;
        CycleOf cycle = Cycle(gates, controller, refusals);
        // These failures are not halved: the block is read once.
        EXPECT_EQ(cycle.reads, std::vector<std::string>{"BlockRead AWR00010 x 100"});
        for (const GateResult &gate : cycle.gates) {
            EXPECT_TRUE(gate.done);
            EXPECT_EQ(gate.result, 1);
            // Even the undecodable reply, which carried values, leaves every gate at 0.
            EXPECT_EQ(gate.value, 0u);
            EXPECT_EQ(gate.failureKind, c.kind);
            EXPECT_EQ(gate.failure, c.failure);
        }
        // Only a response-code refusal is remembered; these failures leave the memory empty.
        EXPECT_EQ(refusals.Size(), 0u);
    }
}

TEST(PlanExecutor, EachGateGetsItsOwnValueBitsOfWordsIncluded) {
    // Gates 0 and 3 ask for the same bit, so one element of the block serves two uses.
    std::vector<GateRequest> gates = {G('A', WX, 0x11, 0), G('A', WX, 0x10), G('A', WX, 0x11, 1),
                                      G('A', WX, 0x11, 0), G('A', WX, 0x12)};
    ScriptedController controller;
    RefusalMemory refusals;
    PlanOptions options;
    options.bitsFromWords = true;
    CycleOf cycle = Cycle(gates, controller, refusals, options);
    EXPECT_EQ(cycle.reads, std::vector<std::string>{"BlockRead AWX00010 x 3"});
    // 122 is binary 1111010: bit 0 is 0 and bit 1 is 1.
    const uint32_t word = ScriptedController::ValueAt(0x11); // 122: bit 0 clear, bit 1 set
    struct Expected {
        Kind kind;
        uint32_t value;
    } expected[] = {{Kind::Bit, word & 1},
                    {Kind::Word, ScriptedController::ValueAt(0x10)},
                    {Kind::Bit, (word >> 1) & 1},
                    {Kind::Bit, word & 1},
                    {Kind::Word, ScriptedController::ValueAt(0x12)}};
    ASSERT_EQ(cycle.gates.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycle.gates[i].result, 0);
        EXPECT_EQ(cycle.gates[i].kind, expected[i].kind);
        EXPECT_EQ(cycle.gates[i].value, expected[i].value);
    }
    // Bits 0 and 1 differ, so a gate served the wrong bit would fail.
    EXPECT_NE(expected[0].value, expected[2].value);
}

TEST(PlanExecutor, AStopEndsTheCycleBeforeTheNextRead) {
    // Three stations can never share a read, so the plan has three reads.
    std::vector<GateRequest> gates = {G('A', WR, 0x10), G('B', WR, 0x10), G('C', WR, 0x10)};
    ScriptedController controller;
    controller.stopAfter = 1;
    RefusalMemory refusals;
    CycleOf cycle = Cycle(gates, controller, refusals);
    // Stopped is true after the first read, so the second read never runs.
    EXPECT_EQ(cycle.reads.size(), 1u);
    EXPECT_TRUE(cycle.gates[0].done);
    // A gate whose read never ran stays not done.
    EXPECT_FALSE(cycle.gates[1].done);
    EXPECT_FALSE(cycle.gates[2].done);
}

// Reads that occupied their station first, or needed repeats, took longer
// than a read costs: they leave the fixed cost alone.
TEST(PlanExecutor, OnlyPlainReadsMeasureTheFixedCost) {
    struct Case {
        bool occupying;
        bool silent;
        bool measured;
    } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    std::vector<GateRequest> gates = Neighbours('A', WR, 0x10, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.occupying) + std::to_string(c.silent));
        ScriptedController controller;
        controller.occupying = c.occupying;
        controller.silent = c.silent;
        controller.ms = 300;
        CostModel costs = LineCosts();
        RefusalMemory refusals;
        Execute(BuildPlan(gates, costs, refusals, PlanOptions()), gates.size(), controller, costs,
                refusals);
        EXPECT_EQ(costs.Measured(), c.measured);
        EXPECT_NEAR(costs.FixedMs(),
                    c.measured ? 300 - costs.CharacterMs() * 12 : LineCosts().FixedMs(), 1e-6);
    }
}

// The fixed cost follows what the transactions took, not a constant.
TEST(PlanCosts, TheFixedCostIsMeasuredFromTransactions) {
    CostModel costs = LineCosts();
    EXPECT_FALSE(costs.Measured());
    EXPECT_NEAR(costs.CharacterMs(), 10.0 / 19.2, 1e-9);
    // 47 characters at 0.521 ms plus 20 ms: 24.48 + 20 = 44.48 ms.
    EXPECT_NEAR(costs.FixedMs(), 47 * 10.0 / 19.2 + 20, 1e-9);
    for (double ms : {60.0, 61.0, 200.0}) {
        // Each measure adds exactly 480 characters' time, so the fixed part of each transaction is
        // 60, 61 and 200 ms.
        costs.Measure(ms + costs.CharacterMs() * 480, 480);
    }
    EXPECT_TRUE(costs.Measured());
    // The median of 60, 61 and 200 is 61; a mean would have been pulled up to 107.
    EXPECT_NEAR(costs.FixedMs(), 61.0, 1e-6); // the median: one slow transaction does not count
    EXPECT_NE(costs.Basis().find("costs measured: 61.0 ms fixed a read"), std::string::npos)
        << costs.Basis();
}

} // namespace
