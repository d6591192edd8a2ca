// htsim --replay: the replay of a driver trace on a pseudo-terminal (or a
// device), and --host-plan.
#pragma once

#include "options.h"

#include <csignal>

namespace htsim {

// Returns htsim's exit status: 0 every recorded frame matched, 1 a
// divergence or a host that stopped with recorded frames left, 2 a trace
// that cannot be read.
int RunReplay(const Options &options, const sigset_t &waitMask,
              volatile std::sig_atomic_t &stopRequested);

} // namespace htsim
