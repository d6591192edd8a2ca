/*
 * A table of memory types, indexed by code, with a bounded look-up and a check that a code, width
 * and bit flag together could have come out of the gate address parsers.
 */
#include "gates/memory_types.h"

namespace qor {

// The row position is the code, so BX at 0 and WX at 8 sit kWordAreaOffset apart, as do BL at 3
// and WL at 11. Row 21 only ends the table.
const MemoryType memoryTypeNames[kMemoryTypeCount + 1] = {
    {"BX", AddressRule::BitOfWordHexDec, 16, true, 120},
    {"BY", AddressRule::BitOfWordHexDec, 16, true, 120},
    {"BR", AddressRule::OneBitHex, 1, false, 240},
    {"BL", AddressRule::BitOfWordHex, 16, true, 120},
    {"BM", AddressRule::BitOfWordHex, 16, true, 120},
    {"BT", AddressRule::OneBitDec, 1, false, 240},
    {"?", AddressRule::Never, 0, false, 0},
    {"?", AddressRule::Never, 0, false, 0},
    {"WX", AddressRule::WordHex, 16, false, 120},
    {"WY", AddressRule::WordHex, 16, false, 120},
    {"WR", AddressRule::WordHex, 16, false, 120},
    {"WL", AddressRule::WordHex, 16, false, 120},
    {"WM", AddressRule::WordHex, 16, false, 120},
    {"TC", AddressRule::WordDec, 16, false, 120},
    {"DF", AddressRule::OneBitHexDec, 1, false, 240},
    {"DN", AddressRule::OneBitHexDec, 1, false, 240},
    {"LX", AddressRule::DoubleWordHex, 32, false, 60},
    {"LY", AddressRule::DoubleWordHex, 32, false, 60},
    {"LR", AddressRule::DoubleWordHex, 32, false, 60},
    {"LL", AddressRule::DoubleWordHex, 32, false, 60},
    {"LM", AddressRule::DoubleWordHex, 32, false, 60},
    {"", AddressRule::Never, 0, false, 0},
};

// The terminating row at 21 lies outside the range, so no code maps to it.
const MemoryType *MemoryTypeOf(int32_t code) {
    return code >= 0 && code < kMemoryTypeCount ? &memoryTypeNames[code] : nullptr;
}

bool ParsedGateShape(int32_t code, int32_t width, bool bit) {
    const MemoryType *type = MemoryTypeOf(code);
    // A bit type never stands in a parsed gate: its gates carry its word type.
    if (type == nullptr || type->width == 0 || type->bitOfWord || type->width != width) {
        return false;
    }
    if (!bit) {
        return true;
    }
    // For example, WL (11) with a bit checks BL (3) and passes, while WR (10) checks BR (2), a
    // one-bit type, and fails.
    const MemoryType *bitType = MemoryTypeOf(code - kWordAreaOffset);
    return bitType != nullptr && bitType->bitOfWord;
}

} // namespace qor
