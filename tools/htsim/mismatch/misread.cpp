#include "mismatch/misread.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace htsim {
namespace {

bool ParityBit(unsigned data, int dataBits, char parity) {
    int ones = 0;
    for (int bit = 0; bit < dataBits; ++bit) {
        ones += (data >> bit) & 1;
    }
    switch (parity) {
    case 'E':
        return ones % 2 != 0;
    case 'O':
        return ones % 2 == 0;
    case 'M':
        return true;
    default: // 'S'
        return false;
    }
}

// The sender's line as levels, one per bit time: start bit low, data least
// significant bit first, the parity bit, stop bits high.
std::vector<bool> Levels(const std::string &bytes, const LineFormat &format) {
    std::vector<bool> levels;
    for (char c : bytes) {
        const unsigned data = static_cast<unsigned char>(c);
        levels.push_back(false);
        for (int bit = 0; bit < format.dataBits; ++bit) {
            levels.push_back(((data >> bit) & 1) != 0);
        }
        if (format.parity != 'N') {
            levels.push_back(ParityBit(data, format.dataBits, format.parity));
        }
        for (int bit = 0; bit < format.stopBits; ++bit) {
            levels.push_back(true);
        }
    }
    return levels;
}

long BaudOf(const LineFormat &format) {
    return format.baud > 0 ? format.baud : 19200;
}

} // namespace

std::string Misread(const std::string &bytes, const LineFormat &sender,
                    const LineFormat &receiver) {
    const std::vector<bool> levels = Levels(bytes, sender);
    const double senderBit = 1.0 / static_cast<double>(BaudOf(sender));
    const double receiverBit = 1.0 / static_cast<double>(BaudOf(receiver));
    // Idle (high) before the first bit and after the last.
    auto level = [&](double t) {
        if (t < 0) {
            return true;
        }
        const size_t index = static_cast<size_t>(t / senderBit);
        return index >= levels.size() || levels[index];
    };
    std::string out;
    double ready = 0; // the receiver looks for a start bit from here on
    const double end = static_cast<double>(levels.size()) * senderBit;
    while (ready < end) {
        // A start bit begins where the line falls, which can only be at one
        // of the sender's bit edges.
        size_t edge = static_cast<size_t>(std::ceil(ready / senderBit - 1e-9));
        while (edge < levels.size() && (levels[edge] || (edge > 0 && !levels[edge - 1]))) {
            ++edge;
        }
        if (edge >= levels.size()) {
            break;
        }
        const double start = static_cast<double>(edge) * senderBit;
        auto sample = [&](int bitIndex) { return level(start + (bitIndex + 0.5) * receiverBit); };
        unsigned data = 0;
        int position = 1;
        for (int bit = 0; bit < receiver.dataBits; ++bit, ++position) {
            data |= sample(position) ? 1u << bit : 0u;
        }
        bool fault = false;
        if (receiver.parity != 'N') {
            fault = sample(position++) != ParityBit(data, receiver.dataBits, receiver.parity);
        }
        fault = fault || !sample(position);
        out += fault ? '\0' : static_cast<char>(data);
        // Ready again from the middle of the stop bit.
        ready = start + (position + 0.5) * receiverBit;
    }
    return out;
}

bool ParseHostLine(const std::string &text, LineFormat &format) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.size() != colon + 4) {
        return false;
    }
    char *end = nullptr;
    const long baud = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + colon || baud < 50 || baud > 4000000) {
        return false;
    }
    const char data = text[colon + 1];
    const char parity = text[colon + 2];
    const char stop = text[colon + 3];
    if (data < '5' || data > '8' || std::string("NOEMS").find(parity) == std::string::npos ||
        (stop != '1' && stop != '2')) {
        return false;
    }
    format.baud = baud;
    format.dataBits = data - '0';
    format.parity = parity;
    format.stopBits = stop - '0';
    return true;
}

} // namespace htsim
