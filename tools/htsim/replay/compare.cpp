#include "replay/compare.h"

#include "frames.h"
#include "replay/trace_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace htsim {
namespace {

struct Item {
    char direction = '>'; // '>' driver, '<' controller, 't' a read's time-out
    std::string bytes;
    size_t line = 0;
    // A controller item's delay after the first line of the driver item
    // before it.
    std::optional<Micros> delay;
};

// The frames of a trace as it is read: pieces of one direction in a row are
// one item, the bytes on the line, whatever pauses split them. Each item is
// handed on when the next one begins, the last one by Finish.
class ItemReader {
public:
    explicit ItemReader(std::function<void(const Item &)> take) : take_(std::move(take)) {}

    void Add(const TraceEvent &event) {
        lastLine_ = event.line;
        char direction = 0;
        switch (event.kind) {
        case TraceEventKind::Driver:
            direction = '>';
            break;
        case TraceEventKind::Controller:
            direction = '<';
            break;
        case TraceEventKind::TimeOut:
            direction = 't';
            break;
        default:
            return;
        }
        if (direction != 't' && current_ && current_->direction == direction &&
            !(current_->bytes.size() > 0 && current_->bytes.back() == kCr)) {
            current_->bytes += event.bytes;
            return;
        }
        Finish();
        current_ = Item{direction, event.bytes, event.line, std::nullopt};
        if (direction == '>') {
            driverFirst_ = event;
            driverFirst_->bytes.clear();
        } else if (direction == '<' && driverFirst_) {
            current_->delay = Between(*driverFirst_, event);
        }
    }
    void Finish() {
        if (current_) {
            take_(*current_);
            current_.reset();
        }
    }
    size_t LastLine() const { return lastLine_; }

private:
    std::function<void(const Item &)> take_;
    std::optional<Item> current_;
    std::optional<TraceEvent> driverFirst_; // of the last driver item
    size_t lastLine_ = 0;
};

// The items of the original trace, held compactly: their bytes one after
// the other in blocks, so that a long trace costs little more than its
// frames' bytes.
class StoredItems {
public:
    void Add(const Item &item) {
        if (blocks_.empty() || blocks_.back().size() + item.bytes.size() > kBlock) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlock, item.bytes.size()));
        }
        entries_.push_back(Entry{
            static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(blocks_.back().size()),
            static_cast<uint32_t>(item.bytes.size()), item.direction, item.line});
        blocks_.back() += item.bytes;
        if (item.delay) {
            delays_.push_back(Delay{*item.delay, item.line});
        }
    }
    size_t Size() const { return entries_.size(); }
    bool Equal(size_t i, const Item &item) const {
        const Entry &entry = entries_[i];
        return entry.direction == item.direction && entry.size == item.bytes.size() &&
               blocks_[entry.block].compare(entry.at, entry.size, item.bytes) == 0;
    }
    Item At(size_t i) const {
        const Entry &entry = entries_[i];
        return Item{entry.direction, blocks_[entry.block].substr(entry.at, entry.size), entry.line,
                    std::nullopt};
    }
    struct Delay {
        Micros delay;
        size_t line;
    };
    const std::deque<Delay> &Delays() const { return delays_; }

private:
    static constexpr size_t kBlock = 1 << 20;
    struct Entry {
        uint32_t block;
        uint32_t at;
        uint32_t size;
        char direction;
        size_t line;
    };
    std::deque<std::string> blocks_;
    std::deque<Entry> entries_;
    std::deque<Delay> delays_;
};

std::string Shown(const Item &item) {
    if (item.direction == 't') {
        return "<- [time-out]";
    }
    return std::string(item.direction == '>' ? "-> " : "<- ") + Visible(item.bytes);
}

// Reads the trace at `path` line by line into `reader`; false with the
// reason on `out` when it cannot be read.
bool Read(const std::string &path, ItemReader &reader, std::FILE *out) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(out, "htsim: cannot open the trace %s\n", path.c_str());
        return false;
    }
    TraceFile trace;
    std::string error;
    const bool read = ReadTraceStream(
        in, trace, [&reader](const TraceEvent &event) { reader.Add(event); }, error);
    std::fclose(in);
    if (!read) {
        std::fprintf(out, "htsim: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    reader.Finish();
    return true;
}

// The replayed answer delays against the recorded ones, in order.
struct DelayStatistics {
    double sum = 0;
    double sumSquares = 0;
    Micros worst = 0;
    size_t worstLineA = 0;
    size_t worstLineB = 0;
    size_t outside = 0;
    size_t count = 0;

    void Add(Micros off, size_t lineA, size_t lineB, Micros tolerance) {
        sum += static_cast<double>(off);
        sumSquares += static_cast<double>(off) * static_cast<double>(off);
        if (count == 0 || std::llabs(off) > std::llabs(worst)) {
            worst = off;
            worstLineA = lineA;
            worstLineB = lineB;
        }
        outside += std::llabs(off) > tolerance ? 1 : 0;
        ++count;
    }
};

} // namespace

// The original is held compactly, the replayed one is compared as it is
// read: two long traces cost about one original's frame bytes.
int CompareTraces(const std::string &original, const std::string &replayed, Micros tolerance,
                  std::FILE *out) {
    StoredItems itemsA;
    ItemReader readerA([&itemsA](const Item &item) { itemsA.Add(item); });
    if (!Read(original, readerA, out)) {
        return 2;
    }
    size_t countB = 0;
    size_t delaysB = 0;
    std::optional<size_t> differsAt;
    Item differingB;
    DelayStatistics statistics;
    const auto &delaysA = itemsA.Delays();
    ItemReader readerB([&](const Item &item) {
        const size_t i = countB++;
        if (item.delay && delaysB < delaysA.size()) {
            const auto &recorded = delaysA[delaysB];
            statistics.Add(*item.delay - recorded.delay, recorded.line, item.line, tolerance);
        }
        delaysB += item.delay ? 1 : 0;
        if (!differsAt && (i >= itemsA.Size() || !itemsA.Equal(i, item))) {
            differsAt = i;
            differingB = item;
        }
    });
    if (!Read(replayed, readerB, out)) {
        return 2;
    }
    if (!differsAt && countB < itemsA.Size()) {
        differsAt = countB; // the replayed trace ends first
    }
    if (differsAt) {
        const size_t i = *differsAt;
        const bool inA = i < itemsA.Size();
        const bool inB = i < countB;
        std::fprintf(out, "compare: frame %zu differs (line %zu of %s, line %zu of %s)\n", i + 1,
                     inA ? itemsA.At(i).line : readerA.LastLine(), original.c_str(),
                     inB ? differingB.line : readerB.LastLine(), replayed.c_str());
        std::fprintf(out, "compare:   original %s\n", inA ? Shown(itemsA.At(i)).c_str() : "(ends)");
        std::fprintf(out, "compare:   replayed %s\n", inB ? Shown(differingB).c_str() : "(ends)");
        return 1;
    }
    const size_t n = statistics.count;
    const double mean = n > 0 ? statistics.sum / static_cast<double>(n) : 0;
    const double spread =
        n > 0
            ? std::sqrt(std::max(0.0, statistics.sumSquares / static_cast<double>(n) - mean * mean))
            : 0;
    std::fprintf(out, "compare: %zu frames match by direction and bytes\n", itemsA.Size());
    std::fprintf(out,
                 "compare: %zu answer delays: replayed minus recorded mean %+.3f ms, spread "
                 "(standard deviation) %.3f ms, worst %+.3f ms, %zu beyond %.1f ms\n",
                 n, mean / 1000.0, spread / 1000.0, static_cast<double>(statistics.worst) / 1000.0,
                 statistics.outside, static_cast<double>(tolerance) / 1000.0);
    if (n > 0) {
        std::fprintf(out, "compare: the worst at line %zu of %s, line %zu of %s\n",
                     statistics.worstLineA, original.c_str(), statistics.worstLineB,
                     replayed.c_str());
    }
    // Frames equal, delays off: a difference of timing, not of behaviour.
    return statistics.outside == 0 ? 0 : 3;
}

} // namespace htsim
