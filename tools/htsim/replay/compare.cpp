#include "replay/compare.h"

#include "frames.h"
#include "replay/trace_reader.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace htsim {
namespace {

struct Item {
    char direction = '>'; // '>' driver, '<' controller, 't' a read's time-out
    std::string bytes;
    size_t line = 0;
    const TraceEvent *first = nullptr;
};

std::vector<Item> Items(const TraceFile &trace) {
    std::vector<Item> items;
    for (const TraceEvent &event : trace.events) {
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
            continue;
        }
        // Pieces of one direction in a row are one item: the bytes on the
        // line, whatever pauses split them.
        if (direction != 't' && !items.empty() && items.back().direction == direction &&
            !(items.back().bytes.size() > 0 && items.back().bytes.back() == kCr)) {
            items.back().bytes += event.bytes;
            continue;
        }
        items.push_back(Item{direction, event.bytes, event.line, &event});
    }
    return items;
}

std::string Shown(const Item &item) {
    if (item.direction == 't') {
        return "<- [time-out]";
    }
    return std::string(item.direction == '>' ? "-> " : "<- ") + Visible(item.bytes);
}

// The delay of every controller item after the driver item before it.
std::vector<Micros> AnswerDelays(const std::vector<Item> &items,
                                 std::vector<size_t> *lines = nullptr) {
    std::vector<Micros> delays;
    const Item *driver = nullptr;
    for (const Item &item : items) {
        if (item.direction == '>') {
            driver = &item;
        } else if (item.direction == '<' && driver != nullptr) {
            delays.push_back(Between(*driver->first, *item.first));
            if (lines != nullptr) {
                lines->push_back(item.line);
            }
        }
    }
    return delays;
}

bool Load(const std::string &path, TraceFile &trace, std::FILE *out) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(out, "htsim: cannot open the trace %s\n", path.c_str());
        return false;
    }
    std::string error;
    const bool read = ReadTrace(in, trace, error);
    std::fclose(in);
    if (!read) {
        std::fprintf(out, "htsim: %s: %s\n", path.c_str(), error.c_str());
    }
    return read;
}

} // namespace

int CompareTraces(const std::string &original, const std::string &replayed, Micros tolerance,
                  std::FILE *out) {
    TraceFile a;
    TraceFile b;
    if (!Load(original, a, out) || !Load(replayed, b, out)) {
        return 2;
    }
    const std::vector<Item> itemsA = Items(a);
    const std::vector<Item> itemsB = Items(b);
    const size_t common = std::min(itemsA.size(), itemsB.size());
    for (size_t i = 0; i <= common; ++i) {
        if (i == common && itemsA.size() == itemsB.size()) {
            break;
        }
        if (i < common && itemsA[i].direction == itemsB[i].direction &&
            itemsA[i].bytes == itemsB[i].bytes) {
            continue;
        }
        std::fprintf(out, "compare: frame %zu differs (line %zu of %s, line %zu of %s)\n", i + 1,
                     i < itemsA.size() ? itemsA[i].line : a.events.back().line, original.c_str(),
                     i < itemsB.size() ? itemsB[i].line : b.events.back().line, replayed.c_str());
        std::fprintf(out, "compare:   original %s\n",
                     i < itemsA.size() ? Shown(itemsA[i]).c_str() : "(ends)");
        std::fprintf(out, "compare:   replayed %s\n",
                     i < itemsB.size() ? Shown(itemsB[i]).c_str() : "(ends)");
        return 1;
    }
    std::vector<size_t> linesA;
    std::vector<size_t> linesB;
    const std::vector<Micros> delaysA = AnswerDelays(itemsA, &linesA);
    const std::vector<Micros> delaysB = AnswerDelays(itemsB, &linesB);
    double sum = 0;
    double sumSquares = 0;
    Micros worst = 0;
    size_t worstAt = 0;
    size_t outside = 0;
    for (size_t i = 0; i < delaysA.size() && i < delaysB.size(); ++i) {
        const Micros off = delaysB[i] - delaysA[i];
        sum += static_cast<double>(off);
        sumSquares += static_cast<double>(off) * static_cast<double>(off);
        if (std::llabs(off) > std::llabs(worst)) {
            worst = off;
            worstAt = i;
        }
        outside += std::llabs(off) > tolerance ? 1 : 0;
    }
    const size_t n = std::min(delaysA.size(), delaysB.size());
    const double mean = n > 0 ? sum / static_cast<double>(n) : 0;
    const double spread =
        n > 0 ? std::sqrt(std::max(0.0, sumSquares / static_cast<double>(n) - mean * mean)) : 0;
    std::fprintf(out, "compare: %zu frames match by direction and bytes\n", itemsA.size());
    std::fprintf(out,
                 "compare: %zu answer delays: replayed minus recorded mean %+.3f ms, spread "
                 "(standard deviation) %.3f ms, worst %+.3f ms, %zu beyond %.1f ms\n",
                 n, mean / 1000.0, spread / 1000.0, static_cast<double>(worst) / 1000.0, outside,
                 static_cast<double>(tolerance) / 1000.0);
    if (n > 0) {
        std::fprintf(out, "compare: the worst at line %zu of %s, line %zu of %s\n", linesA[worstAt],
                     original.c_str(), linesB[worstAt], replayed.c_str());
    }
    // Frames equal, delays off: a difference of timing, not of behaviour.
    return outside == 0 ? 0 : 3;
}

} // namespace htsim
