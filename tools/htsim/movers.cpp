/*
 * Keeps a list of moving gates, each with its own step, period and next due time. The main loop
 * asks NextDue when to wake and then calls Run, which toggles bits or adds the step to words in
 * the per-station memories and reports each change it made.
 */
#include "movers.h"

#include <algorithm>

namespace htsim {

void Movers::Start(const Gate &gate, int32_t step, Micros period, Micros now) {
    // Stopping first keeps at most one mover per gate, so a restart replaces the motion instead of
    // adding a second one.
    Stop(gate);
    movers_.push_back(Mover{gate, step, period, now + period});
}

bool Movers::Stop(const Gate &gate) {
    const auto it = std::find_if(movers_.begin(), movers_.end(),
                                 [&gate](const Mover &mover) { return mover.gate == gate; });
    if (it == movers_.end()) {
        return false;
    }
    movers_.erase(it);
    return true;
}

std::optional<Micros> Movers::NextDue() const {
    std::optional<Micros> due;
    for (const Mover &mover : movers_) {
        due = due ? std::min(*due, mover.due) : mover.due;
    }
    return due;
}

std::vector<Movers::Change> Movers::Run(Micros now, std::vector<Memory> &memories) {
    std::vector<Change> changes;
    for (Mover &mover : movers_) {
        // A station index past the vector is skipped without advancing due, so that mover stays
        // due on every Run.
        if (mover.due > now || mover.gate.station >= memories.size()) {
            continue;
        }
        Memory &memory = memories[mover.gate.station];
        if (IsBitMemory(mover.gate.code)) {
            bool bit = false;
            if (memory.GetBit(mover.gate.code, mover.gate.address, bit)) {
                memory.SetBit(mover.gate.code, mover.gate.address, !bit);
                changes.push_back(Change{mover.gate, static_cast<uint16_t>(bit ? 0 : 1)});
            }
        } else {
            uint16_t word = 0;
            if (memory.GetWord(mover.gate.code, mover.gate.address, word)) {
                // A negative step wraps through the unsigned conversion: word 0 with step -1
                // becomes 0xFFFF.
                word = static_cast<uint16_t>(word + static_cast<uint32_t>(mover.step));
                memory.SetWord(mover.gate.code, mover.gate.address, word);
                changes.push_back(Change{mover.gate, word});
            }
        }
        mover.due += mover.period;
        // After a late wake-up, such as due 100 with period 10 run at 135, due would become 110,
        // still past, so it restarts at 145.
        if (mover.due <= now) {
            mover.due = now + mover.period;
        }
    }
    return changes;
}

} // namespace htsim
