// The read planner: the gates of one poll in, the fewest reads out. Gates of
// one station and memory type that lie close together are read with one
// BlockRead; a gate on its own keeps its SingleRead. Nothing here touches
// the driver or the line, so every rule is tested in-process.
#pragma once

#include "gate_text.h"
#include "options.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace htpoll {
namespace planner {

// Largest blocks the driver's block parser admits, by the width of an element.
constexpr int32_t kMaxBitBlock = 240;
constexpr int32_t kMaxWordBlock = 120;
constexpr int32_t kMaxDwordBlock = 60;

int32_t BlockLimit(int32_t width);

// Characters of the reply's data section for `count` elements of `width`
// bits: two hex digits per started byte of bits, four per word, eight per
// double word.
int32_t DataCharacters(int32_t width, int32_t count);

// One cell of controller memory as a gate names it: a bit, a word or a
// double word of one memory type of one station.
struct Cell {
    int32_t station = 0;
    int32_t memoryType = 0;
    int32_t width = 16;
    int32_t address = 0;

    bool operator<(const Cell &other) const {
        return std::tie(station, memoryType, width, address) <
               std::tie(other.station, other.memoryType, other.width, other.address);
    }
    bool operator==(const Cell &other) const { return !(*this < other) && !(other < *this); }
};

// True for cells no gate text can name: DF and DN addresses are the group
// times 256 plus two decimal digits, so bits 100 to 255 of each group have
// no gate. A block never reads them.
bool Unnameable(const Cell &cell);

// The line time of a read: a fixed cost for the frames, gaps and the
// controller's reply latency, plus the character time for each character of
// the reply's data section.
class CostModel {
public:
    // Before the first transaction: from the line settings (stop bits as the
    // driver codes them: 0 one, 1 one and a half, 2 two; parity nonzero adds
    // a bit) and the inter-frame gap. The fixed part is the characters of a
    // telegram, its ACK, the ENQ and the reply's frame, and two gaps; the
    // controller's reply latency is not known yet and counts as nothing.
    static CostModel Estimated(uint32_t baud, uint32_t dataBits, uint32_t stopBitsCode,
                               uint32_t parity, uint32_t gapMs);

    double CharacterMs() const { return characterMs_; }
    double FixedMs() const { return fixedMs_; }
    bool Measured() const { return !samples_.empty(); }
    double ReadMs(int32_t width, int32_t count) const {
        return fixedMs_ + characterMs_ * DataCharacters(width, count);
    }

    // One successful transaction of one attempt that took `ms` and brought
    // `dataCharacters` characters of data: the rest of its time is the fixed
    // cost. The fixed cost is the median of the last few such transactions.
    void Measure(double ms, int32_t dataCharacters);

    // The sentence that says where the costs come from.
    std::string Basis() const;

private:
    double characterMs_ = 0;
    double fixedMs_ = 0;
    std::vector<double> samples_;
    size_t nextSample_ = 0;
    std::string estimate_;
};

// Cells the controller refused to read (a refusing response code to the
// read of that cell alone). The planner reads them alone from then on and
// never lets a block cover them.
class RefusalMemory {
public:
    void Remember(const Cell &cell) { cells_.insert(cell); }
    bool Refused(const Cell &cell) const { return cells_.count(cell) != 0; }
    size_t Size() const { return cells_.size(); }

private:
    std::set<Cell> cells_;
};

// A requested gate, as the driver's single-gate parser returned it.
struct GateRequest {
    ParsedGate parsed;
};

// One requested gate served by a read: the element of the read it is in and,
// for a bit of a word served from the word, that bit (else -1).
struct Use {
    size_t gate = 0;
    int32_t element = 0;
    int32_t bit = -1;
};

// One transaction of the plan.
struct Read {
    ParsedGate first; // as the driver's parser would give it for the first element
    int32_t count = 1;
    bool block = false;   // BlockRead; else SingleRead
    int32_t gateType = 0; // 6 one-bit, 4 double word, 0 word
    Kind kind = Kind::Word;
    std::vector<Use> uses;
    // Elements of the read that no requested gate asked for.
    int32_t Filler() const;
    Cell CellAt(int32_t element) const;
};

struct PlanOptions {
    // Serve bit-in-word gates (BX, BY, BL, BM) from the word over the same
    // cells (WX, WY, WL, WM), bit address = word * 16 + bit.
    bool bitsFromWords = false;
};

struct Plan {
    std::vector<Read> reads;
    double PlannedMs(const CostModel &costs) const;
};

// The reads for `gates`. Per station and memory type the cells are sorted by
// address and joined into blocks within the driver's limits wherever reading
// the cells between two gates costs less than a transaction of its own;
// unnameable and refused cells are never covered, refused cells are read
// alone, bits of words stay single unless `options` says otherwise.
Plan BuildPlan(const std::vector<GateRequest> &gates, const CostModel &costs,
               const RefusalMemory &refusals, const PlanOptions &options);

// The reads of the uses of one group of cells of `read` (a subset of its
// uses, as the executor splits a refused block): one block from the first to
// the last cell, or a single read when they share one cell.
Read ReadOfUses(const Read &read, const std::vector<Use> &uses);

// Line time of the cycle with one read per requested gate, as without a plan.
double OneReadPerGateMs(const std::vector<GateRequest> &gates, const CostModel &costs);

// The plan as --plan prints it: every read with its gates and filler cells,
// where the costs come from, and the estimated cycle time against one read
// per gate.
std::string DescribePlan(const Plan &plan, const std::vector<GateRequest> &gates,
                         const CostModel &costs);

// The canonical text of a gate, or its description where no text names it.
std::string GateName(const ParsedGate &gate);

// "BlockRead AWR00010 x 12" or "SingleRead ABX00105".
std::string ReadName(const Read &read);

} // namespace planner
} // namespace htpoll
