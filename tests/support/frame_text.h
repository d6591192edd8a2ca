// The text of a frame as it goes over the line: STX, the text, the two hex
// digits of its checksum (the low byte of the sum of its characters) and CR.
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

inline std::string Sum(const std::string &text) {
    unsigned sum = 0;
    for (unsigned char c : text) {
        sum += c;
    }
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum & 0xFF);
    return hex;
}

inline std::string Frame(const std::string &text) {
    return "\x02" + text + Sum(text) + "\r";
}

} // namespace testing_support
