/*
 * Builds the read plan for a list of requested gates and renders it as text. BuildPlan gives each
 * gate that must be read alone a SingleRead, shared between duplicates. It groups the other gates
 * by station, memory type and width, and PlanGroup turns each group into blocks in ascending
 * address order. A block grows while it stays within BlockLimit, no refused or unnameable cell
 * lies in a gap, and the extra data characters cost less than a separate read under the CostModel.
 * CostModel starts from line settings and then follows the median of measured fixed times;
 * DescribePlan compares the planned time with one read per gate.
 */
#include "planner/plan.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace htpoll {
namespace planner {
namespace {

constexpr int32_t kDf = 14;
constexpr int32_t kDn = 15;

// Characters of one read that do not depend on its data, with the short
// station header: the telegram (25), the ACK (1), the ENQ (4) and the
// reply's frame around its data (17).
constexpr int32_t kFixedCharacters = 25 + 1 + 4 + 17;
// Frames sent after the inter-frame gap in one read: the telegram and the ENQ.
constexpr int32_t kGapsPerRead = 2;
// Gate names on one line of the plan.
constexpr size_t kNamesPerLine = 8;
// Transactions whose fixed cost makes up the median.
constexpr size_t kSamples = 15;

// Any width other than 1 or 32 is treated as a word.
int32_t GateTypeOfWidth(int32_t width) {
    return width == 1 ? kGateTypeBit : width == 32 ? kGateTypeDword : kGateTypeWord;
}

Kind KindOfWidth(int32_t width) {
    return width == 1 ? Kind::Bit : width == 32 ? Kind::Dword : Kind::Word;
}

Cell CellOf(const ParsedGate &gate) {
    return {gate.station, gate.memoryType, gate.width, gate.address};
}

ParsedGate GateOf(const Cell &cell) {
    return {cell.station, cell.memoryType, cell.address, -1, cell.width};
}

// The cells strictly between two addresses of a group that a block must not
// cover.
bool GapBlocked(const Cell &group, int32_t last, int32_t next, const RefusalMemory &refusals) {
    // Only addresses strictly between the two are checked, so adjacent addresses are never
    // blocked.
    Cell cell = group;
    for (int32_t address = last + 1; address < next; ++address) {
        cell.address = address;
        if (Unnameable(cell) || refusals.Refused(cell)) {
            return true;
        }
    }
    return false;
}

// Reading the cells up to `next` in the block from `start` costs less than
// reading `next` alone.
bool WorthFilling(const Cell &group, int32_t start, int32_t last, int32_t next,
                  const CostModel &costs) {
    // Compares the time of the additional data characters with the time of a separate one-cell
    // read. For words, which take 4 characters each, with start and last at 10 and next at 13, the
    // block grows by 12 characters. For bits, start 0, last 3 and next 6 stay in one group of
    // eight, so extra is 0.
    int32_t extra = DataCharacters(group.width, next - start + 1) -
                    DataCharacters(group.width, last - start + 1);
    return costs.CharacterMs() * extra < costs.ReadMs(group.width, 1);
}

Read CellRead(const Cell &first, int32_t count) {
    Read read;
    read.first = GateOf(first);
    read.count = count;
    read.block = count > 1;
    read.gateType = GateTypeOfWidth(first.width);
    read.kind = KindOfWidth(first.width);
    return read;
}

// The cells of one station and memory type with the uses of each.
using Group = std::map<int32_t, std::vector<Use>>;

// Each block begins at the lowest address not yet covered. A refused starting cell is read on its
// own without extension. closeBlock sets each use's element to its offset from start.
void PlanGroup(const Cell &key, const Group &group, const CostModel &costs,
               const RefusalMemory &refusals, std::vector<Read> &reads) {
    auto closeBlock = [&](int32_t start, int32_t last, auto from, auto to) {
        Cell first = key;
        first.address = start;
        Read read = CellRead(first, last - start + 1);
        for (auto it = from; it != to; ++it) {
            for (Use use : it->second) {
                use.element = it->first - start;
                read.uses.push_back(use);
            }
        }
        reads.push_back(std::move(read));
    };
    auto it = group.begin();
    while (it != group.end()) {
        auto begin = it;
        Cell cell = key;
        cell.address = it->first;
        const int32_t start = it->first;
        int32_t last = start;
        ++it;
        if (!refusals.Refused(cell)) {
            while (it != group.end()) {
                cell.address = it->first;
                // The size check counts the span from start; 121 words would exceed a limit of
                // 120.
                if (refusals.Refused(cell) || it->first - start + 1 > BlockLimit(key.width) ||
                    GapBlocked(key, last, it->first, refusals) ||
                    !WorthFilling(key, start, last, it->first, costs)) {
                    break;
                }
                last = it->first;
                ++it;
            }
        }
        closeBlock(start, last, begin, it);
    }
}

// Gates read as themselves: bits of words, unless served from the words,
// and addresses no gate text names (a sign in the address part wraps it),
// which a block must not reach out from.
bool ReadAlone(const ParsedGate &parsed, const PlanOptions &options) {
    // Reads a gate alone when it is a bit not served from words, has a negative address, or has no
    // canonical text.
    return (parsed.bit >= 0 && !options.bitsFromWords) || parsed.address < 0 ||
           CanonicalGate(parsed).empty();
}

// Gives the smallest requested-gate index among the read's uses, or SIZE_MAX for a read with none.
size_t FirstGate(const Read &read) {
    size_t first = SIZE_MAX;
    for (const Use &use : read.uses) {
        first = std::min(first, use.gate);
    }
    return first;
}

std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

const char *ElementWord(int32_t width, int32_t count) {
    if (width == 1) {
        return count == 1 ? "bit" : "bits";
    }
    if (width == 32) {
        return count == 1 ? "double word" : "double words";
    }
    return count == 1 ? "word" : "words";
}

// The filler cells of a read as ranges of gate texts.
std::string FillerText(const Read &read) {
    // Collects runs of unused element offsets; with used elements {0, 1, 4} in a read of 6, this
    // gives a range for 2 to 3 and a single entry for 5.
    std::vector<bool> used(static_cast<size_t>(read.count), false);
    for (const Use &use : read.uses) {
        used[static_cast<size_t>(use.element)] = true;
    }
    std::string text;
    for (int32_t e = 0; e < read.count;) {
        if (used[static_cast<size_t>(e)]) {
            ++e;
            continue;
        }
        int32_t end = e;
        while (end + 1 < read.count && !used[static_cast<size_t>(end + 1)]) {
            ++end;
        }
        text += (text.empty() ? "" : ", ") + CanonicalGate(GateOf(read.CellAt(e)));
        if (end > e) {
            text += "-" + CanonicalGate(GateOf(read.CellAt(end)));
        }
        e = end + 1;
    }
    return text;
}

} // namespace

int32_t BlockLimit(int32_t width) {
    return width == 1 ? kMaxBitBlock : width == 32 ? kMaxDwordBlock : kMaxWordBlock;
}

// Bits are rounded up to whole groups of eight at two characters each, so 9 bits take 4
// characters. Words take 4 characters and double words 8.
int32_t DataCharacters(int32_t width, int32_t count) {
    if (count <= 0) {
        return 0;
    }
    if (width == 1) {
        return 2 * ((count + 7) / 8);
    }
    return (width == 32 ? 8 : 4) * count;
}

bool Unnameable(const Cell &cell) {
    // The cast makes a negative address wrap before the modulo is taken.
    return (cell.memoryType == kDf || cell.memoryType == kDn) && cell.width == 1 &&
           static_cast<uint32_t>(cell.address) % 256 >= 100;
}

CostModel CostModel::Estimated(uint32_t baud, uint32_t dataBits, uint32_t stopBitsCode,
                               uint32_t parity, uint32_t gapMs) {
    CostModel model;
    // A character costs a start bit, the data bits, an optional parity bit and the stop bits. At
    // 9600 baud, 8 data bits, no parity and code 0, that is 10 bits, or 1.042 ms. With a 10 ms
    // gap, the fixed cost is 47 * 1.042 + 20, about 69.0 ms. A baud of 0 makes the character time
    // 0.
    double stop = stopBitsCode == 0 ? 1.0 : stopBitsCode == 1 ? 1.5 : 2.0;
    double bits = 1.0 + dataBits + (parity != 0 ? 1.0 : 0.0) + stop;
    model.characterMs_ = baud > 0 ? bits * 1000.0 / baud : 0.0;
    model.fixedMs_ = model.characterMs_ * kFixedCharacters + kGapsPerRead * gapMs;
    char text[240];
    std::snprintf(text, sizeof text,
                  "costs estimated before the first transaction from the line settings "
                  "(%u baud, %g bits a character: %.3f ms) and the inter-frame gap (%u ms): "
                  "%.1f ms fixed a read, not counting the controller's reply latency",
                  baud, bits, model.characterMs_, gapMs, model.fixedMs_);
    model.estimate_ = text;
    return model;
}

void CostModel::Measure(double ms, int32_t dataCharacters) {
    // The data characters' time is subtracted, and the result is clamped at zero. Up to 15 samples
    // are kept in a ring. The median comes from a copy, taking the upper middle for an even count:
    // index 2 of 4. characterMs_ is never changed here.
    double fixed = std::max(0.0, ms - characterMs_ * dataCharacters);
    if (samples_.size() < kSamples) {
        samples_.push_back(fixed);
    } else {
        samples_[nextSample_] = fixed;
        nextSample_ = (nextSample_ + 1) % kSamples;
    }
    std::vector<double> sorted = samples_;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    fixedMs_ = sorted[sorted.size() / 2];
}

std::string CostModel::Basis() const {
    if (!Measured()) {
        return estimate_;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "costs measured: %.1f ms fixed a read (median of the last %u transactions), "
                  "%.3f ms a character",
                  fixedMs_, static_cast<unsigned>(samples_.size()), characterMs_);
    return text;
}

int32_t Read::Filler() const {
    // Counts the cells read that no gate uses; a word shared by several bits counts once.
    std::set<int32_t> used;
    for (const Use &use : uses) {
        used.insert(use.element);
    }
    return count - static_cast<int32_t>(used.size());
}

Cell Read::CellAt(int32_t element) const {
    Cell cell = CellOf(first);
    // CellOf drops any bit, so this is the whole cell at the given offset.
    cell.address += element;
    return cell;
}

double Plan::PlannedMs(const CostModel &costs) const {
    double total = 0;
    for (const Read &read : reads) {
        // A lone bit read counts as one bit, not as its word's width.
        total += costs.ReadMs(read.first.bit >= 0 ? 1 : read.first.width, read.count);
    }
    return total;
}

Plan BuildPlan(const std::vector<GateRequest> &gates, const CostModel &costs,
               const RefusalMemory &refusals, const PlanOptions &options) {
    Plan plan;
    std::map<Cell, Group> groups; // keyed by the cell of address 0
    // The key includes the bit, so different bits of one word get separate reads. Only identical
    // gates share a read.
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>, size_t> loneReads;
    for (size_t i = 0; i < gates.size(); ++i) {
        const ParsedGate &parsed = gates[i].parsed;
        if (ReadAlone(parsed, options)) {
            // One SingleRead of the gate as itself, shared by the same gate
            // asked for twice.
            auto key = std::make_tuple(parsed.station, parsed.memoryType, parsed.address,
                                       parsed.bit, parsed.width);
            auto found = loneReads.find(key);
            if (found != loneReads.end()) {
                plan.reads[found->second].uses.push_back({i, 0, -1});
                continue;
            }
            Read read = CellRead(CellOf(parsed), 1);
            read.first = parsed;
            if (parsed.bit >= 0) {
                read.gateType = kGateTypeBit;
                read.kind = Kind::Bit;
            }
            read.uses.push_back({i, 0, -1});
            loneReads[key] = plan.reads.size();
            plan.reads.push_back(std::move(read));
            continue;
        }
        Cell key = CellOf(parsed);
        key.address = 0;
        // Element 0 is a placeholder; closeBlock replaces it with the offset inside the block.
        groups[key][parsed.address].push_back({i, 0, parsed.bit});
    }
    for (const auto &entry : groups) {
        PlanGroup(entry.first, entry.second, costs, refusals, plan.reads);
    }
    // Reads come out in the order of the earliest requested gate each one serves.
    std::stable_sort(plan.reads.begin(), plan.reads.end(),
                     [](const Read &a, const Read &b) { return FirstGate(a) < FirstGate(b); });
    return plan;
}

Read ReadOfUses(const Read &read, const std::vector<Use> &uses) {
    // A lone bit read keeps its single cell and only takes the new uses.
    if (read.first.bit >= 0) {
        Read lone = read;
        lone.uses = uses;
        return lone;
    }
    // Narrows the read to the span of the given uses and rebases their offsets. Uses at elements 3
    // and 7 of a block starting at address 100 become a block of 5 cells starting at 103, with
    // offsets 0 and 4.
    int32_t low = read.count;
    int32_t high = -1;
    for (const Use &use : uses) {
        low = std::min(low, use.element);
        high = std::max(high, use.element);
    }
    Read part = CellRead(read.CellAt(low), high - low + 1);
    for (Use use : uses) {
        use.element -= low;
        part.uses.push_back(use);
    }
    return part;
}

// Each request counts, duplicates included, and a bit counts as width 1.
double OneReadPerGateMs(const std::vector<GateRequest> &gates, const CostModel &costs) {
    double total = 0;
    for (const GateRequest &gate : gates) {
        total += costs.ReadMs(gate.parsed.bit >= 0 ? 1 : gate.parsed.width, 1);
    }
    return total;
}

std::string GateName(const ParsedGate &gate) {
    std::string canonical = CanonicalGate(gate);
    return canonical.empty() ? "(" + DescribeGate(gate) + ")" : canonical;
}

std::string ReadName(const Read &read) {
    std::string name =
        std::string(read.block ? "BlockRead " : "SingleRead ") + GateName(read.first);
    if (read.block) {
        name += " x " + std::to_string(read.count);
    }
    return name;
}

std::string DescribePlan(const Plan &plan, const std::vector<GateRequest> &gates,
                         const CostModel &costs) {
    size_t blocks = 0;
    std::set<int32_t> stations;
    for (const Read &read : plan.reads) {
        blocks += read.block ? 1 : 0;
        stations.insert(read.first.station);
    }
    std::string text =
        "plan: " + std::to_string(gates.size()) + " gates on " + std::to_string(stations.size()) +
        " station" + (stations.size() == 1 ? "" : "s") + " in " +
        std::to_string(plan.reads.size()) + (plan.reads.size() == 1 ? " read (" : " reads (") +
        std::to_string(blocks) + " BlockRead, " + std::to_string(plan.reads.size() - blocks) +
        " SingleRead)\n";
    for (size_t r = 0; r < plan.reads.size(); ++r) {
        const Read &read = plan.reads[r];
        const int32_t width = read.first.bit >= 0 ? 1 : read.first.width;
        text += "read " + std::to_string(r + 1) + ": " + ReadName(read) + " (" +
                std::to_string(read.count) + " " + ElementWord(width, read.count) + ", gateType " +
                std::to_string(read.gateType) + ", " + Ms(costs.ReadMs(width, read.count)) + ")\n";
        std::vector<std::string> names;
        for (const Use &use : read.uses) {
            std::string name = GateName(gates[use.gate].parsed);
            // Gates asked for more than once, or several bits of one word, are listed by name only
            // once.
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
        text += "  gates ";
        for (size_t n = 0; n < names.size(); ++n) {
            // Eight names a line keep a block of 120 gates readable.
            text += (n > 0 && n % kNamesPerLine == 0 ? "\n         " : " ") + names[n];
        }
        text += "\n";
        if (read.Filler() > 0) {
            text += "  filler " + std::to_string(read.Filler()) + ": " + FillerText(read) + "\n";
        }
    }
    double planned = plan.PlannedMs(costs);
    double single = OneReadPerGateMs(gates, costs);
    // With a planned time of 0 the ratio stays empty rather than dividing by zero.
    char ratio[32] = "";
    if (planned > 0) {
        std::snprintf(ratio, sizeof ratio, " (%.1fx)", single / planned);
    }
    text += "cycle: " + Ms(planned) + " planned, " + Ms(single) + " with one read per gate" +
            ratio + "\n";
    text += costs.Basis() + "\n";
    return text;
}

} // namespace planner
} // namespace htpoll
