/*
 * Parses numbers where the whole text must be the number: integers within a range, and
 * probabilities from 0 to 1, refusing blanks, stray signs and trailing text.
 */
#include "numbers.h"

#include <cerrno>
#include <cstdlib>

namespace htsim {

bool ParseDecimal(const std::string &text, long long low, long long high, long long &value) {
    // Refuses " 5" and "+5", which strtoll would take; "-3" passes only when the range allows
    // negatives.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || (text[0] == '-' && low < 0))) {
        return false;
    }
    // strtoll reports overflow only by setting ERANGE and never clears errno, so it must start at
    // zero.
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool ParseProbability(const std::string &text, double &value) {
    if (text.empty() || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The negated comparison also refuses NaN.
    if (errno != 0 || *end != '\0' || !(parsed >= 0.0 && parsed <= 1.0)) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace htsim
