// Strict number fields for the command line and the control channel: the
// whole text must be the number, with no blanks or signs around it that
// strtol would let through.
#pragma once

#include <string>

namespace htsim {

// A decimal integer from `low` to `high`; a minus sign only when `low` < 0.
bool ParseDecimal(const std::string &text, long long low, long long high, long long &value);
// A probability from 0 to 1.
bool ParseProbability(const std::string &text, double &value);

} // namespace htsim
