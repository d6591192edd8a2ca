/*
 * Turns a gate that the driver has parsed (station, memory-type code, word address, optional bit,
 * width) into text: the 8-character address that parses back to it, the simulator's name for the
 * cell, and a description in words. It also finds the typed address characters that the driver's
 * fixed-width scan never reaches. All of these share one memory-type table indexed by code.
 * CanonicalGate returns an empty string whenever its fields do not fit eight characters.
 * IgnoredAddressCharacters rebuilds the driver's scan from one or two Scan calls after the two
 * type letters.
 */
#include "gate_text.h"

#include <cctype>
#include <cstdio>

namespace htpoll {
namespace {

// The driver's memory types by code; 6 and 7 are never used.
const char *const kMemoryTypes[] = {"BX", "BY", "BR", "BL", "BM", "BT", "?",
                                    "?",  "WX", "WY", "WR", "WL", "WM", "TC",
                                    "DF", "DN", "LX", "LY", "LR", "LL", "LM"};
// The 21 entries of kMemoryTypes. MemoryTypeName, CanonicalGate and DescribeGate all use this as
// the bound before indexing the table, so it has to change together with the table.
constexpr int32_t kMemoryTypeCount = 21;

char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool IsDigitOf(char c, int base) {
    unsigned char u = static_cast<unsigned char>(c);
    return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

// One fixed-width conversion from `pos` as the driver does it: white space
// skipped, one sign counted toward the width, for hexadecimal a 0x prefix
// not counted, then up to the width's digits. Returns the position after the
// last character used, or npos when no digit was read.
size_t Scan(const std::string &text, size_t pos, size_t width, int base) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    size_t left = width;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
        --left;
    }
    // The prefix is skipped only when a hex digit follows it. With "0xG" the 0 is read as the one
    // digit and the scan stops at x. The prefix does not use up any of the width.
    if (base == 16 && pos + 2 < text.size() && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X') && IsDigitOf(text[pos + 2], 16)) {
        pos += 2;
    }
    size_t digits = 0;
    while (digits < left && pos < text.size() && IsDigitOf(text[pos], base)) {
        ++pos;
        ++digits;
    }
    // A field with no digit makes the caller report nothing as ignored, rather than reporting the
    // whole address part.
    return digits == 0 ? std::string::npos : pos;
}

} // namespace

const char *MemoryTypeName(int32_t code) {
    return code >= 0 && code < kMemoryTypeCount ? kMemoryTypes[code] : "?";
}

std::string SimulatorGate(const ParsedGate &gate) {
    uint32_t address = static_cast<uint32_t>(gate.address);
    char text[32];
    // Word codes 8 to 12 (WX to WM) are named by the bit views 0 to 4 (BX to BM). For example, WR
    // word 0xA bit 3 gives code 2, BR, and bit address 0xA*16+3 = 0xA3, so the text is "BR000A3".
    if (gate.bit >= 0 && gate.memoryType >= 8 && gate.memoryType <= 12) {
        // A bit of a word: the telegram names the bit view and the bit address.
        std::snprintf(text, sizeof text, "%s%05X", MemoryTypeName(gate.memoryType - 8),
                      address * 16 + static_cast<uint32_t>(gate.bit));
    } else if (gate.width == 32) {
        // The address counts double words, and the telegram carries the first word of the pair.
        // Double word 0x20 of LR becomes "LR0040".
        std::snprintf(text, sizeof text, "%s%04X", MemoryTypeName(gate.memoryType), address * 2);
    } else if (gate.width == 1) {
        std::snprintf(text, sizeof text, "%s%05X", MemoryTypeName(gate.memoryType), address);
    } else {
        std::snprintf(text, sizeof text, "%s%04X", MemoryTypeName(gate.memoryType), address);
    }
    return text;
}

std::string CanonicalGate(const ParsedGate &gate) {
    if (gate.memoryType < 0 || gate.memoryType >= kMemoryTypeCount || gate.memoryType == 6 ||
        gate.memoryType == 7 || gate.station < 0x21 || gate.station > 0x7E) {
        return "";
    }
    std::string head(1, static_cast<char>(gate.station));
    uint32_t address = static_cast<uint32_t>(gate.address);
    char digits[32];
    int32_t type = gate.memoryType;
    // The word part is address/16 and the decimal bit number is (address%16)*16+bit. Word 0x10 bit
    // 5 gives "001" and "05", so "ABX00105". Word 0x12 bit 3 gives bit 35. Any address%16 above 6
    // pushes the bit number past 99 and yields an empty string.
    if (gate.bit >= 0 && (type == 8 || type == 9)) {
        // BX, BY: three hex digits, then a decimal bit number that may run
        // past 15 into the next words.
        uint32_t bitNumber = (address % 16) * 16 + static_cast<uint32_t>(gate.bit);
        if (bitNumber > 99 || address / 16 > 0xFFF) {
            return "";
        }
        std::snprintf(digits, sizeof digits, "%03X%02u", address / 16, bitNumber);
        return head + (type == 8 ? "BX" : "BY") + digits;
    }
    if (gate.bit >= 0 && (type == 11 || type == 12)) {
        uint32_t bitAddress = address * 16 + static_cast<uint32_t>(gate.bit);
        if (bitAddress > 0xFFFFF) {
            return "";
        }
        std::snprintf(digits, sizeof digits, "%05X", bitAddress);
        return head + (type == 11 ? "BL" : "BM") + digits;
    }
    // DF and DN split the address into a high part above 256, written as three hex digits, and a
    // low byte written as two decimal digits. Address 0x305 gives "00305". A low byte of 100 or
    // more cannot be written, so the result is empty.
    if (type == 14 || type == 15) {
        if (address % 256 > 99 || address / 256 > 0xFFF) {
            return "";
        }
        std::snprintf(digits, sizeof digits, "%03X%02u", address / 256, address % 256);
    } else if (type == 5 || type == 13) {
        if (address > 99999) {
            return "";
        }
        std::snprintf(digits, sizeof digits, "%05u", address);
    } else {
        // LX to LM show the address doubled, as SimulatorGate does for 32-bit gates.
        uint32_t shown = type >= 16 ? address * 2 : address;
        if (shown > 0xFFFFF) {
            return "";
        }
        std::snprintf(digits, sizeof digits, "%05X", shown);
    }
    // The opening check has already kept type in range and away from the "?" codes 6 and 7.
    return head + kMemoryTypes[type] + digits;
}

std::string DescribeGate(const ParsedGate &gate) {
    // A printable ASCII station is shown as its character, and any other station as its number.
    std::string station = gate.station >= 0x21 && gate.station <= 0x7E
                              ? std::string(1, static_cast<char>(gate.station))
                              : std::to_string(gate.station);
    std::string type = gate.memoryType >= 0 && gate.memoryType < kMemoryTypeCount
                           ? kMemoryTypes[gate.memoryType]
                           : std::to_string(gate.memoryType);
    char text[128];
    if (gate.bit >= 0) {
        std::snprintf(text, sizeof text, "station %s, %s word 0x%05X bit %d", station.c_str(),
                      type.c_str(), static_cast<unsigned>(gate.address), gate.bit);
    } else if (gate.width == 1) {
        std::snprintf(text, sizeof text, "station %s, %s bit 0x%05X", station.c_str(), type.c_str(),
                      static_cast<unsigned>(gate.address));
    } else if (gate.width == 32) {
        std::snprintf(text, sizeof text, "station %s, %s double word 0x%05X (words 0x%05X-0x%05X)",
                      station.c_str(), type.c_str(), static_cast<unsigned>(gate.address) * 2,
                      static_cast<unsigned>(gate.address) * 2,
                      static_cast<unsigned>(gate.address) * 2 + 1);
    } else {
        std::snprintf(text, sizeof text, "station %s, %s word 0x%05X", station.c_str(),
                      type.c_str(), static_cast<unsigned>(gate.address));
    }
    return text;
}

std::string IgnoredAddressCharacters(const std::string &text) {
    // Position 0 is the station, 1 and 2 the type, and 3 to 7 the address part. Any other length
    // has no fixed layout to check, so it returns empty.
    if (text.size() != 8) {
        return "";
    }
    std::string type{Upper(text[1]), Upper(text[2])};
    size_t end = std::string::npos;
    // BX, BY, DF and DN read three hex digits, then two decimal digits. BT and TC read five
    // decimal digits. All other types read five hex digits. For "AWR0001G" the hex scan reads 0001
    // and stops at index 7, so "G" is returned.
    if (type == "BX" || type == "BY" || type == "DF" || type == "DN") {
        end = Scan(text, 3, 3, 16);
        if (end != std::string::npos) {
            end = Scan(text, end, 2, 10);
        }
    } else if (type == "BT" || type == "TC") {
        end = Scan(text, 3, 5, 10);
    } else {
        end = Scan(text, 3, 5, 16);
    }
    // An end equal to the text's size means that every character was used.
    return end == std::string::npos || end >= text.size() ? "" : text.substr(end);
}

} // namespace htpoll
