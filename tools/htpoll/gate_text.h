// A gate address as the driver understood it: the canonical 8-character text
// of a parsed gate, a description in words, and the characters of a typed
// address part that the driver's scan never looks at (so that "AWR0001G"
// does not silently mean word 1).
#pragma once

#include <cstdint>
#include <string>

namespace htpoll {

// The fields of the driver's parsed gate address that htpoll shows.
struct ParsedGate {
    int32_t station = 0;
    int32_t memoryType = 0;
    int32_t address = 0;
    int32_t bit = -1;
    int32_t width = 16;
};

// The text that parses to exactly this gate, upper case, e.g. "AWR00010",
// "ABX00105", "ALR00020"; empty when no 8-character text can say it.
std::string CanonicalGate(const ParsedGate &gate);

// The driver's name of a memory-type code ("WR", "LR"); "?" for codes it
// has no type for.
const char *MemoryTypeName(int32_t code);

// The same cells as htsim's control commands and image files name them
// ("WR0040", "BX000A3", "LR0040"): the memory code and address that the
// request telegram carries for this gate.
std::string SimulatorGate(const ParsedGate &gate);

// "station A, WR word 0x00010" and the like.
std::string DescribeGate(const ParsedGate &gate);

// The characters at the end of the address part (positions 4 to 8) that the
// driver's conversion of the address stops before and never examines; empty
// when it uses them all or the text is not 8 characters long.
std::string IgnoredAddressCharacters(const std::string &text);

} // namespace htpoll
