/*
 * Moves element values into and out of the byte storage the driver reads and fills, and builds the
 * texts shown for elements. KindOfRequest picks a request's kind, StorageSize gives the bytes its
 * storage needs, StoreValues fills that storage before the driver takes it, and LoadValues reads
 * it back by the same layout once the driver has filled it. The get and put helpers index storage
 * without checking its size, so a caller must first size it with StorageSize for the same block
 * flag, kind and count.
 */
#include "storage.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace htpoll {

// Rounds up to whole bytes: 8 elements take 1 byte and 9 take 2; a zero or negative count takes
// none.
size_t Groups(int32_t count) {
    if (count <= 0) {
        return 0;
    }
    return static_cast<size_t>(count) / 8 + (count % 8 != 0 ? 1 : 0);
}

// For a block, only width 1 means bits, and for a single gate only the gate type decides it.
// Otherwise width 32 gives double words and any other width gives words, so a single non-bit gate
// of width 16 is a Word.
Kind KindOfRequest(bool block, int32_t gateType, int32_t width) {
    if (block ? width == 1 : gateType == kGateTypeBit) {
        return Kind::Bit;
    }
    return width == 32 ? Kind::Dword : Kind::Word;
}

// A single gate takes 4 bytes whatever its kind or count. A block of 5 words takes 10 bytes, 5
// double words take 20, and 5 bits take 1.
size_t StorageSize(bool block, Kind kind, int32_t count) {
    if (!block) {
        return 4;
    }
    size_t elements = count > 0 ? static_cast<size_t>(count) : 0;
    switch (kind) {
    case Kind::Bit:
        return Groups(count);
    case Kind::Dword:
        return 4 * elements;
    case Kind::Word:
        break;
    }
    return 2 * elements;
}

namespace {

// memcpy writes in host byte order and needs no alignment at the offset.
void PutUnit(std::vector<uint8_t> &storage, size_t offset, uint16_t value) {
    std::memcpy(storage.data() + offset, &value, sizeof value);
}

void PutCell(std::vector<uint8_t> &storage, size_t offset, uint32_t value) {
    std::memcpy(storage.data() + offset, &value, sizeof value);
}

uint16_t GetUnit(const std::vector<uint8_t> &storage, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, storage.data() + offset, sizeof value);
    return value;
}

uint32_t GetCell(const std::vector<uint8_t> &storage, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, storage.data() + offset, sizeof value);
    return value;
}

} // namespace

void StoreValues(bool block, Kind kind, const std::vector<int64_t> &values,
                 std::vector<uint8_t> &storage) {
    if (!block) {
        if (values.empty()) {
            return;
        }
        if (kind == Kind::Dword) {
            PutCell(storage, 0, static_cast<uint32_t>(values[0]));
        } else {
            // Offset 2 is the cell's second 16-bit unit; the cast keeps only the low 16 bits of
            // the value.
            PutUnit(storage, 2, static_cast<uint16_t>(values[0]));
        }
        return;
    }
    // Each value goes to the element at its position, so the values must not outnumber the count
    // the storage was sized for.
    for (size_t i = 0; i < values.size(); ++i) {
        switch (kind) {
        case Kind::Bit: {
            // Element i is bit i % 8 of byte i / 8, lowest bit first, so element 10 is mask 0x04
            // in byte 1. Only that bit changes, and any nonzero value sets it.
            uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
            uint8_t &byte = storage[i / 8];
            byte = values[i] != 0 ? static_cast<uint8_t>(byte | mask)
                                  : static_cast<uint8_t>(byte & ~mask);
            break;
        }
        case Kind::Dword:
            PutCell(storage, 4 * i, static_cast<uint32_t>(values[i]));
            break;
        case Kind::Word:
            PutUnit(storage, 2 * i, static_cast<uint16_t>(values[i]));
            break;
        }
    }
}

std::vector<uint32_t> LoadValues(bool block, Kind kind, int32_t count,
                                 const std::vector<uint8_t> &storage) {
    std::vector<uint32_t> values;
    if (!block) {
        // A single gate yields exactly one value, read from the same place StoreValues put it;
        // count is not looked at.
        values.push_back(kind == Kind::Dword ? GetCell(storage, 0) : GetUnit(storage, 2));
        return values;
    }
    for (size_t i = 0; count > 0 && i < static_cast<size_t>(count); ++i) {
        switch (kind) {
        case Kind::Bit:
            // Bits come out as 0 or 1, in the same lowest-bit-first order they are stored in.
            values.push_back((storage[i / 8] >> (i % 8)) & 1u);
            break;
        case Kind::Dword:
            values.push_back(GetCell(storage, 4 * i));
            break;
        case Kind::Word:
            values.push_back(GetUnit(storage, 2 * i));
            break;
        }
    }
    return values;
}

namespace {

bool AllDigits(const std::string &text, int base) {
    for (char c : text) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) {
            return false;
        }
    }
    return !text.empty();
}

} // namespace

std::string ElementName(const std::string &gate, int32_t index) {
    std::string upper = gate;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Element 0 is the gate itself, only upper-cased, whatever its form.
    if (index == 0) {
        return upper;
    }
    std::string fallback = upper + "+" + std::to_string(index);
    // Only 8-character gates are computed: a head letter, a two-letter type at positions 1 and 2,
    // and five address characters.
    if (upper.size() != 8 || index < 0) {
        return fallback;
    }
    std::string type = upper.substr(1, 2);
    std::string digits = upper.substr(3);
    std::string head = upper.substr(0, 3);
    char text[16];
    if (type == "DF" || type == "DN") {
        // Three hex digits of the byte, two decimal digits of the bit in it.
        std::string hexPart = digits.substr(0, 3);
        std::string decPart = digits.substr(3);
        if (!AllDigits(hexPart, 16) || !AllDigits(decPart, 10)) {
            return fallback;
        }
        // The byte times 256 plus the bit gives one number that the index advances. A bit past 99
        // falls back rather than carrying into the next byte: digits 01005 with index 2 give
        // 01007, while 01098 with index 3 reaches bit 101 and gives the fallback.
        unsigned long address = std::stoul(hexPart, nullptr, 16) * 256 + std::stoul(decPart) +
                                static_cast<unsigned long>(index);
        unsigned long high = address / 256;
        unsigned long low = address % 256;
        if (low > 99 || high > 0xFFF) {
            return fallback;
        }
        std::snprintf(text, sizeof text, "%03lX%02lu", high, low);
        return head + text;
    }
    bool decimal = type == "BT" || type == "TC";
    // Types BT and TC count in decimal; BR, and any type starting with W or L, count in
    // hexadecimal.
    bool hexadecimal = type == "BR" || type[0] == 'W' || type[0] == 'L';
    if (!decimal && !hexadecimal) {
        return fallback; // bit-in-word gates never form blocks
    }
    if (!AllDigits(digits, decimal ? 10 : 16)) {
        return fallback;
    }
    // Types starting with L step two addresses per element, so ALR00020 element 1 is 00022, where
    // a W type would give 00021.
    unsigned long step = type[0] == 'L' ? 2 : 1;
    unsigned long address =
        std::stoul(digits, nullptr, decimal ? 10 : 16) + step * static_cast<unsigned long>(index);
    if (address > (decimal ? 99999ul : 0xFFFFFul)) {
        return fallback;
    }
    std::snprintf(text, sizeof text, decimal ? "%05lu" : "%05lX", address);
    return head + text;
}

std::string DecimalText(Kind kind, uint32_t value, bool asSigned) {
    // A signed word takes the low 16 bits as a two's-complement number, so 0xFFFF shows as -1.
    // Bits, and values not asked for as signed, show unsigned.
    if (asSigned && kind == Kind::Word) {
        return std::to_string(static_cast<int16_t>(static_cast<uint16_t>(value)));
    }
    if (asSigned && kind == Kind::Dword) {
        return std::to_string(static_cast<int32_t>(value));
    }
    return std::to_string(value);
}

std::string HexText(Kind kind, uint32_t value) {
    char text[16];
    int width = kind == Kind::Bit ? 1 : kind == Kind::Word ? 4 : 8;
    // The width is only a minimum: a value wider than its kind prints as many digits as it needs.
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

} // namespace htpoll
