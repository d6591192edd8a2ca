// htsim --compare ORIGINAL REPLAYED: two driver traces frame for frame, by
// direction and bytes (a line the trace split at a pause counts with its
// neighbours of the same direction), and the controller's answer delays of
// the one against the other.
#pragma once

#include "sim_time.h"

#include <cstdio>
#include <string>

namespace htsim {

// 0 when the frames match and every answer delay is within `tolerance`; 3
// when the frames match but delays are not; 1 when the frames differ; 2 when
// a trace cannot be read.
int CompareTraces(const std::string &original, const std::string &replayed, Micros tolerance,
                  std::FILE *out);

} // namespace htsim
