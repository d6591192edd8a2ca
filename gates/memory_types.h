// The controller's memory types: the one table of what each type is, read by
// the gate address parsers and by the checks of the read and write handlers.
// A new memory type is a new row here and nowhere else.
#pragma once

#include "host/records.h"

#include <cstdint>

namespace qor {

// How the five address characters of a gate address are read, and what they
// give.
enum class AddressRule {
    BitOfWordHexDec, // "%03x%02u": word h, bit d (d >= 16 runs into later words)
    OneBitHex,       // "%05x": bit address v
    BitOfWordHex,    // "%05x": bit address v, its last digit the bit in the word
    OneBitDec,       // "%05u": v
    WordHex,         // "%05x": v
    WordDec,         // "%05u": v
    OneBitHexDec,    // "%03x%02u": h * 256 + d
    DoubleWordHex,   // "%05x": even word address v, stored halved
    Never,           // a place the controller's numbering keeps free
};

struct MemoryType {
    // The two letters of a gate address; the free places hold "?", which
    // being one character long never equals a two-letter type.
    const char *name;
    AddressRule rule;
    // Width of the gates of this type as parsed: 1, 16 or 32; 0 for a free place.
    int32_t width;
    // The address names a bit of a word: the parsed gate carries the word
    // type of the same letter (code + kWordAreaOffset) and the bit number.
    bool bitOfWord;
    // Most elements in one block, and in one request, of gates whose
    // memoryType is this code. The limits keep a block's data section within
    // 480 hexadecimal characters and its count within two hexadecimal digits.
    int32_t blockLimit;
};

constexpr int32_t kMemoryTypeCount = 21;
// The word types follow the bit types at this distance, and the double-word
// types follow the word types: a bit of a word and a double word are
// addressed on the line through the type this far below their own code.
constexpr int32_t kWordAreaOffset = 8;

// Positions are the memory-type codes; an entry with an empty name ends the
// table.
extern const MemoryType memoryTypeNames[kMemoryTypeCount + 1];

// The table entry of a code, or nullptr for a code outside the table.
const MemoryType *MemoryTypeOf(int32_t code);
// True for a code that the parsers can put into a GateAddress, with the
// width they give it; `bit` tells whether the gate names a bit of a word.
bool ParsedGateShape(int32_t code, int32_t width, bool bit);

} // namespace qor
