// Values that move by themselves: a word that ramps by a step and a bit that
// toggles, each at its own period, so that a host's trends and alarms can be
// watched without anyone typing. They run from the main loop's clock; a
// change is a plain memory write between two frames, so it never holds up
// an answer.
#pragma once

#include "memory.h"
#include "sim_time.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace htsim {

// One element of one station's memory.
struct Gate {
    size_t station = 0;
    uint8_t code = 0;
    uint32_t address = 0;
    bool operator==(const Gate &other) const {
        return station == other.station && code == other.code && address == other.address;
    }
};

class Movers {
public:
    // A word gate ramps by `step` (wrapping at 16 bits), a bit gate toggles,
    // every `period`, the first time one period from `now`. A gate that
    // moves already is given the new motion.
    void Start(const Gate &gate, int32_t step, Micros period, Micros now);
    // False when the gate does not move.
    bool Stop(const Gate &gate);
    // When the next change falls due; nothing when nothing moves.
    std::optional<Micros> NextDue() const;
    struct Change {
        Gate gate;
        uint16_t value; // the word, or the bit as 0 or 1
    };
    // Makes every change due at `now` and says which. A loop that woke late
    // makes one change per gate, not a burst, and the period starts again
    // from now.
    std::vector<Change> Run(Micros now, std::vector<Memory> &memories);
    size_t size() const { return movers_.size(); }

private:
    struct Mover {
        Gate gate;
        int32_t step;
        Micros period;
        Micros due;
    };
    std::vector<Mover> movers_;
};

} // namespace htsim
