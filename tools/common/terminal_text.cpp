/*
 * Rewrites bytes so that only printable ASCII from 0x20 to 0x7E passes unchanged, and any other
 * byte becomes <XX> built from its two nibbles. EscapedShort cuts the input before escaping.
 */
#include "terminal_text.h"

namespace terminal_text {

void AppendEscaped(std::string &out, std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            out.push_back('<');
            // High nibble then low: byte 0x1B gives <1B> and 0xFF gives <FF>.
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0xF]);
            out.push_back('>');
        }
    }
}

std::string Escaped(std::string_view bytes) {
    std::string out;
    // The input size is the smallest possible result; each escaped byte adds three more.
    out.reserve(bytes.size());
    AppendEscaped(out, bytes);
    return out;
}

std::string EscapedShort(std::string_view bytes, size_t limit) {
    if (bytes.size() <= limit) {
        return Escaped(bytes);
    }
    // `limit` counts input bytes, so the result can reach four times `limit` plus the three dots.
    return Escaped(bytes.substr(0, limit)) + "...";
}

} // namespace terminal_text
