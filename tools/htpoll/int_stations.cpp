/*
 * Reads what htpoll needs from an INT file and from the driver's log. ReadIntStations fills a
 * 256-entry table keyed by the upper-cased station character, skips OCCUPATION and IFG lines, then
 * collapses the table into distinct addresses in character order. ParseIfgLine and
 * IfgFromDriverMessages both go through ParseGap, so a gap is read the same way from the file and
 * from a logged message. IntFileNames and SimStationArgument turn an instance number or a station
 * into text.
 */
#include "int_stations.h"

#include <array>
#include <cctype>
#include <cstring>

namespace htpoll {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number of at most 32 bits after white space and an optional
// plus; leading zeros do not count.
bool ParseGap(const char *p, uint32_t &gap) {
    while (IsBlank(*p)) {
        ++p;
    }
    if (*p == '+') {
        ++p;
    }
    uint64_t value = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after every digit, so the 64-bit value never passes 10 x 0xFFFFFFFF + 9;
        // "4294967296" fails at its last digit. Characters after the digits are not looked at: "20
        // ms" gives 20.
        if (value > 0xFFFFFFFFu) {
            return false;
        }
        digits = true;
        ++p;
    }
    // A lone '+', or no digit at all, fails.
    if (!digits) {
        return false;
    }
    gap = static_cast<uint32_t>(value);
    return true;
}

} // namespace

bool ParseIfgLine(const char *line, uint32_t &gap) {
    // Case-sensitive: "ifg = 20" is no IFG line. "IFGX=1" is none either, since only blanks may
    // stand between IFG and '='.
    if (std::strncmp(line, "IFG", 3) != 0) {
        return false;
    }
    const char *p = line + 3;
    while (IsBlank(*p)) {
        ++p;
    }
    return *p == '=' && ParseGap(p + 1, gap);
}

bool IfgFromDriverMessages(const std::vector<std::string> &messages, uint32_t &gap) {
    static const char kPrefix[] = "QORHT> ReadIntFile() IFG = ";
    bool found = false;
    for (const std::string &message : messages) {
        uint32_t value = 0;
        // sizeof counts the terminating NUL, hence the -1. Each match overwrites gap, so the last
        // message wins, and gap is left alone when none matches.
        if (message.rfind(kPrefix, 0) == 0 &&
            ParseGap(message.c_str() + sizeof kPrefix - 1, value)) {
            gap = value;
            found = true;
        }
    }
    return found;
}

std::vector<SimStation> ReadIntStations(std::FILE *file) {
    std::array<SimStation, 256> table{};
    // Pieces of at most 255 characters, the LF included, as the driver reads.
    char line[256];
    bool ended = false;
    while (!ended && std::fgets(line, sizeof line, file) != nullptr) {
        for (char *p = line; *p != '\0'; ++p) {
            if (*p == 0x1A) { // the end of a text file
                *p = '\0';
                ended = true;
                break;
            }
        }
        char occupation[3];
        uint32_t number = 0;
        // OCCUPATION lines with at least two characters after '=', and IFG lines, are passed over
        // before the station format is tried.
        if (std::sscanf(line, "OCCUPATION = %1c%1c%1c", &occupation[0], &occupation[1],
                        &occupation[2]) >= 2 ||
            ParseIfgLine(line, number)) {
            continue;
        }
        char station = 0;
        unsigned loop = 0;
        unsigned unit = 0;
        unsigned office = 0;
        // %c takes the very first character, blanks included, and the blanks around ':' match any
        // white space. "a : 01 02" gives three fields and sets loop 1 and unit 2 of station 'A',
        // keeping any earlier office.
        int taken = std::sscanf(line, "%c : %2x %2x %2x", &station, &loop, &unit, &office);
        if (taken < 3 || station == '*') {
            continue;
        }
        // toupper folds case, so lines for 'a' and 'A' write the same entry.
        SimStation &entry =
            table[static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(station)))];
        entry.loop = loop & 0xFF;
        entry.unit = unit & 0xFF;
        if (taken == 4) {
            entry.office = office & 0xFF;
        }
    }
    std::vector<SimStation> stations;
    for (const SimStation &entry : table) {
        // An entry whose loop and office are both still 0xFF counts as undefined, even if its unit
        // was set.
        bool defined = entry.loop != 0xFF || entry.office != 0xFF;
        bool known = false;
        for (const SimStation &seen : stations) {
            // Linear search per entry. Stations sharing one address yield a single element, at the
            // place of the lowest station character.
            known = known || seen == entry;
        }
        if (defined && !known) {
            stations.push_back(entry);
        }
    }
    return stations;
}

std::vector<std::string> IntFileNames(uint32_t instance) {
    char padded[32];
    char plain[32];
    // Instance 3 gives QORHT03.INT, QORHT3.INT, QORHT.INT. From instance 10 on, the first two
    // names are the same.
    std::snprintf(padded, sizeof padded, "QORHT%02u.INT", static_cast<unsigned>(instance));
    std::snprintf(plain, sizeof plain, "QORHT%u.INT", static_cast<unsigned>(instance));
    return {padded, plain, "QORHT.INT"};
}

std::string SimStationArgument(const SimStation &station) {
    char text[16];
    if (station.office == 0xFF) {
        std::snprintf(text, sizeof text, "%02X:%02X", station.loop, station.unit);
    } else {
        std::snprintf(text, sizeof text, "%02X:%02X:%02X", station.loop, station.unit,
                      station.office);
    }
    return text;
}

} // namespace htpoll
