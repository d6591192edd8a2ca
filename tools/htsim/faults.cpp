/*
 * Turns fault rates into decisions and applies the character-level faults to outgoing frames.
 * Faults keeps the common rates, per-station overrides and per-station hit counts, all keyed by
 * the station last given to Select, so the caller selects before rolling. Every random choice,
 * both whether a fault hits and where it lands, comes from the one generator, so the sequence of
 * faults depends on the order of the calls. FaultySender::Send rolls drop or corrupt, then
 * garbage, late and split, and hands the frame to the output as one chunk, or as two chunks that
 * share one id.
 */
#include "faults.h"

namespace htsim {
namespace {

// Draws from 0x21 to 0x7E, which is printable and never a space, and draws again until the
// character differs from `original`; with 0 the first draw always serves.
char PrintableOtherThan(Faults &faults, char original) {
    char c;
    do {
        c = static_cast<char>(0x21 + faults.Below(0x7F - 0x21));
    } while (c == original);
    return c;
}

} // namespace

const char *FaultName(Fault fault) {
    static const char *const kNames[] = {"drop", "corrupt", "garbage", "split",     "silence",
                                         "late", "nak",     "busy",    "extra-eot", "overlong"};
    return kNames[static_cast<int>(fault)];
}

uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Rng::Uniform() {
    // The top 53 bits are scaled by 2^-53, so the result is always below 1.
    return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

uint32_t Rng::Below(uint32_t n) {
    // Zero gives 0 without drawing, so the generator's sequence is left unchanged.
    return n == 0 ? 0 : static_cast<uint32_t>(Next() % n);
}

bool FaultByName(const std::string &name, Fault &fault) {
    for (int i = 0; i < kFaultKinds; ++i) {
        if (name == FaultName(static_cast<Fault>(i))) {
            fault = static_cast<Fault>(i);
            return true;
        }
    }
    return false;
}

void Faults::Select(size_t station) {
    selected_ = station;
}

void Faults::SetStationRate(size_t station, Fault fault, double probability) {
    if (stationRates_.size() <= station) {
        stationRates_.resize(station + 1);
    }
    stationRates_[station][static_cast<int>(fault)] = probability;
}

double Faults::RateFor(size_t station, Fault fault) const {
    if (station < stationRates_.size()) {
        // A station's own rate wins even when it is 0, which switches the fault off for that
        // station alone.
        if (const auto &own = stationRates_[station][static_cast<int>(fault)]) {
            return *own;
        }
    }
    return rates_[fault];
}

uint64_t Faults::InjectedAt(size_t station, Fault fault) const {
    return station < injectedAt_.size() ? injectedAt_[station][static_cast<int>(fault)] : 0;
}

bool Faults::Roll(Fault fault) {
    const double p = RateFor(selected_, fault);
    // A rate of 1 or more always hits, since a uniform draw is below 1.
    if (p <= 0.0 || !(rng_.Uniform() < p)) {
        return false;
    }
    ++injected_[static_cast<int>(fault)];
    // The counts grow only when a fault hits, so InjectedAt gives 0 for a station that was never
    // hit.
    if (injectedAt_.size() <= selected_) {
        injectedAt_.resize(selected_ + 1);
    }
    ++injectedAt_[selected_][static_cast<int>(fault)];
    return true;
}

void FaultySender::Send(const std::string &frame, Micros now) {
    std::string bytes = frame;
    // Every roll below hits only where the fault can take effect, so that
    // the counts say what the host really saw.
    if (!bytes.empty() && faults_.Roll(Fault::Drop)) {
        const uint32_t at = faults_.Below(static_cast<uint32_t>(bytes.size()));
        trace_.Note(now, "fault drop: character %u of the next frame lost", at);
        bytes.erase(at, 1);
    } else if (!bytes.empty() && faults_.Roll(Fault::Corrupt)) {
        const uint32_t at = faults_.Below(static_cast<uint32_t>(bytes.size()));
        bytes[at] = PrintableOtherThan(faults_, bytes[at]);
        trace_.Note(now, "fault corrupt: character %u of the next frame changed", at);
    }
    // Garbage is prepended after drop and corrupt have run, so neither of them lands in the junk.
    if (faults_.Roll(Fault::Garbage)) {
        std::string junk;
        const uint32_t length = 1 + faults_.Below(8);
        for (uint32_t i = 0; i < length; ++i) {
            junk.push_back(PrintableOtherThan(faults_, 0));
        }
        trace_.Note(now, "fault garbage: %u characters before the next frame", length);
        bytes = junk + bytes;
    }
    const uint64_t id = nextFrame_++;
    Chunk first{id, bytes, now, 0, false};
    // Only a frame that is held back is marked cancellable; after a split, its second half keeps
    // the same mark.
    if (faults_.Roll(Fault::Late)) {
        first.notBefore = now + faults_.rates().late;
        first.cancellable = true;
        trace_.Note(now, "fault late: next frame held back %lld ms",
                    static_cast<long long>(faults_.rates().late / kMillisecond));
    }
    if (bytes.size() >= 2 && faults_.Roll(Fault::Split)) {
        // `at` runs from 1 to size-1, so both parts hold at least one character: a 10-character
        // frame cut at 4 sends 4 characters, pauses, then sends 6. Any garbage is counted as part
        // of the frame here.
        const uint32_t at = 1 + faults_.Below(static_cast<uint32_t>(bytes.size() - 1));
        Chunk second{id, bytes.substr(at), 0, faults_.rates().split, first.cancellable};
        first.bytes.resize(at);
        trace_.Note(now, "fault split: pause of %lld ms after character %u",
                    static_cast<long long>(faults_.rates().split / kMillisecond), at);
        output_.Enqueue(first);
        output_.Enqueue(second);
        return;
    }
    output_.Enqueue(first);
}

} // namespace htsim
