// The stations of an INT file, as far as htpoll needs them: to start the
// simulator with a controller behind every station the driver will address.
// The driver reads the file itself; this reading only has to agree with it on
// which lines define stations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace htpoll {

struct SimStation {
    unsigned loop = 0xFF;
    unsigned unit = 0xFF;
    unsigned office = 0xFF; // 0xFF: no office number, the short frame header
    bool operator==(const SimStation &other) const {
        return loop == other.loop && unit == other.unit && office == other.office;
    }
};

// The distinct network addresses of the stations that the file defines, in
// the order of their station characters. Later lines for the same station
// override earlier ones; a line without office keeps an earlier office, as in
// the driver's station table.
std::vector<SimStation> ReadIntStations(std::FILE *file);

// An IFG line ("IFG = 20", "IFG=20") read as the driver reads it: a decimal
// number with an optional plus, of at most 32 bits. A minus sign or a larger
// number makes no IFG line (the driver refuses it as an illegal line).
bool ParseIfgLine(const char *line, uint32_t &gap);

// The gap the driver took from the INT file, out of its level-8 message
// "QORHT> ReadIntFile() IFG = N" (the last one wins, as the last line does);
// false when the driver logged none.
bool IfgFromDriverMessages(const std::vector<std::string> &messages, uint32_t &gap);

// A gap above this many milliseconds is shown before the first transaction:
// every transmission waits that long, which looks like a hang.
constexpr uint32_t kNotableIfgMs = 1000;

// The names under which the driver looks for an instance's INT file, in the
// order it tries them.
std::vector<std::string> IntFileNames(uint32_t instance);

// The simulator's --station argument: "LL:UU" or "LL:UU:OO", hex.
std::string SimStationArgument(const SimStation &station);

} // namespace htpoll
