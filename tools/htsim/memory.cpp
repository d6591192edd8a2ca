/*
 * Holds one controller's memory as six word vectors and four packed bit vectors, and routes every
 * access by memory code: word codes index words_, own bit codes index bits_, and bit-view codes
 * reach into one word of X, Y, L or M. GetWord, SetWord, GetBit and SetBit do the bounds checks.
 * Read and Write build on them to turn a run of elements into a hex data section and back,
 * checking the whole range first. ApplyImageLine and ImageLines move single elements to and from
 * text lines through the same name table.
 */
#include "memory.h"

#include "hex.h"

#include <cctype>
#include <sstream>

namespace htsim {
namespace {

// Pairs a two-letter image-file name with its memory code; the table order also sets the order in
// which ImageLines writes the areas.
struct AreaName {
    const char *name;
    uint8_t code;
};

// Names used in image files; the bit views of word areas (BX, BY, BL, BM)
// are accepted when loading but never written, their words carry them.
constexpr AreaName kAreaNames[] = {
    {"WX", kWordsX},  {"WY", kWordsY},  {"WR", kWordsR},  {"WL", kWordsL},  {"WM", kWordsM},
    {"TC", kWordsTC}, {"BR", kBitsR},   {"BT", kBitsT},   {"DF", kBitsDF},  {"DN", kBitsDN},
    {"BX", kBitsOfX}, {"BY", kBitsOfY}, {"BL", kBitsOfL}, {"BM", kBitsOfM},
};

// The word area behind a bit view of words (00, 01, 03, 04), or 0.
uint8_t WordsBehindBitView(uint8_t code) {
    // The result is a word area code, and no word area has code 0, so 0 can stand for no match.
    switch (code) {
    case kBitsOfX:
        return kWordsX;
    case kBitsOfY:
        return kWordsY;
    case kBitsOfL:
        return kWordsL;
    case kBitsOfM:
        return kWordsM;
    default:
        return 0;
    }
}

int OwnBitIndex(uint8_t code) {
    // Index into bits_ for the four areas with bits of their own, -1 for every other code.
    switch (code) {
    case kBitsR:
        return 0;
    case kBitsT:
        return 1;
    case kBitsDF:
        return 2;
    case kBitsDN:
        return 3;
    default:
        return -1;
    }
}

bool IsWordCode(uint8_t code) {
    // Word codes run without a gap from kWordsX to kWordsTC, which lets WordArea index words_ by
    // code - kWordsX.
    return code >= kWordsX && code <= kWordsTC;
}

} // namespace

// Codes 0x06, 0x07 and any above 0x0F fall into none of the three groups and are unknown.
bool IsKnownMemory(uint8_t code) {
    return IsWordCode(code) || WordsBehindBitView(code) != 0 || OwnBitIndex(code) >= 0;
}

bool IsBitMemory(uint8_t code) {
    return WordsBehindBitView(code) != 0 || OwnBitIndex(code) >= 0;
}

// Exact, case-sensitive match against the table; ApplyImageLine upper-cases the name itself and
// searches the table directly.
bool AreaByName(std::string_view name, uint8_t &code) {
    for (const AreaName &area : kAreaNames) {
        if (name == area.name) {
            code = area.code;
            return true;
        }
    }
    return false;
}

// The first entry with the code wins; each code appears once in the table.
const char *AreaNameOf(uint8_t code) {
    for (const AreaName &area : kAreaNames) {
        if (area.code == code) {
            return area.name;
        }
    }
    return "";
}

size_t DataLength(uint8_t code, uint32_t count) {
    if (IsBitMemory(code)) {
        // Two hex digits per started byte of bits: 9 bits give 2 * 2 = 4 characters, and 0 bits
        // give none.
        return 2 * ((static_cast<size_t>(count) + 7) / 8);
    }
    return 4 * static_cast<size_t>(count);
}

// Every area starts zeroed at full size, so later accesses only check the address and never grow a
// vector.
Memory::Memory() {
    for (auto &area : words_) {
        area.assign(kWordsPerArea, 0);
    }
    for (auto &area : bits_) {
        // 0x100000 bits packed eight per byte take 0x20000 bytes.
        area.assign(kBitsPerArea / 8, 0);
    }
}

std::vector<uint16_t> *Memory::WordArea(uint8_t code) {
    return IsWordCode(code) ? &words_[code - kWordsX] : nullptr;
}

const std::vector<uint16_t> *Memory::WordArea(uint8_t code) const {
    return IsWordCode(code) ? &words_[code - kWordsX] : nullptr;
}

std::vector<uint8_t> *Memory::BitArea(uint8_t code) {
    int index = OwnBitIndex(code);
    return index >= 0 ? &bits_[index] : nullptr;
}

const std::vector<uint8_t> *Memory::BitArea(uint8_t code) const {
    int index = OwnBitIndex(code);
    return index >= 0 ? &bits_[index] : nullptr;
}

uint32_t AreaSize(uint8_t code) {
    if (IsWordCode(code)) {
        return kWordsPerArea;
    }
    if (WordsBehindBitView(code) != 0) {
        // A bit view covers all 16 bits of each of the 0x10000 words, which comes to kBitsPerArea.
        return kWordsPerArea * 16;
    }
    return OwnBitIndex(code) >= 0 ? kBitsPerArea : 0;
}

uint32_t Memory::Elements(uint8_t code) const {
    return AreaSize(code);
}

// Bit codes fail here as well as unknown ones, because WordArea answers only word codes.
bool Memory::GetWord(uint8_t code, uint32_t address, uint16_t &value) const {
    const std::vector<uint16_t> *area = WordArea(code);
    if (area == nullptr || address >= area->size()) {
        return false;
    }
    value = (*area)[address];
    return true;
}

bool Memory::SetWord(uint8_t code, uint32_t address, uint16_t value) {
    std::vector<uint16_t> *area = WordArea(code);
    if (area == nullptr || address >= area->size()) {
        return false;
    }
    (*area)[address] = value;
    return true;
}

bool Memory::GetBit(uint8_t code, uint32_t address, bool &value) const {
    // A bit view goes through GetWord: bit address 0x23 is bit 3 of word 2, bit 0 the least
    // significant. The word address check there also bounds the bit address.
    if (uint8_t words = WordsBehindBitView(code)) {
        uint16_t word;
        if (!GetWord(words, address / 16, word)) {
            return false;
        }
        value = (word >> (address % 16) & 1) != 0;
        return true;
    }
    const std::vector<uint8_t> *area = BitArea(code);
    // Checked against kBitsPerArea, not the vector size, which counts bytes and is eight times
    // smaller.
    if (area == nullptr || address >= kBitsPerArea) {
        return false;
    }
    value = ((*area)[address / 8] >> (address % 8) & 1) != 0;
    return true;
}

bool Memory::SetBit(uint8_t code, uint32_t address, bool value) {
    if (uint8_t words = WordsBehindBitView(code)) {
        uint16_t word;
        if (!GetWord(words, address / 16, word)) {
            return false;
        }
        // The whole word is read, changed and stored, so its other 15 bits keep their values.
        const uint16_t mask = static_cast<uint16_t>(1u << (address % 16));
        return SetWord(words, address / 16,
                       static_cast<uint16_t>(value ? word | mask : word & ~mask));
    }
    std::vector<uint8_t> *area = BitArea(code);
    if (area == nullptr || address >= kBitsPerArea) {
        return false;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << (address % 8));
    uint8_t &byte = (*area)[address / 8];
    byte = static_cast<uint8_t>(value ? byte | mask : byte & ~mask);
    return true;
}

// Bits are packed first element in the most significant bit: reading 10 bits where only the first
// and the tenth are set gives bytes 0x80 and 0x40, so the text is "8040".
Access Memory::Read(uint8_t code, uint32_t address, uint32_t count, std::string &text) const {
    if (!IsKnownMemory(code)) {
        return Access::UnknownMemory;
    }
    const uint32_t size = Elements(code);
    // Written as count > size - address so that address + count cannot overflow. In a word area,
    // address 0xFFFF allows count 1 but not 2, and address equal to size passes only with count 0,
    // which gives empty text.
    if (address > size || count > size - address) {
        return Access::OutOfRange;
    }
    text.clear();
    if (IsBitMemory(code)) {
        for (uint32_t first = 0; first < count; first += 8) {
            uint32_t byte = 0;
            for (uint32_t i = first; i < first + 8 && i < count; ++i) {
                bool bit = false;
                // The return value is not needed because the range check above already covers
                // every element read.
                GetBit(code, address + i, bit);
                byte |= (bit ? 0x80u : 0u) >> (i - first);
            }
            AppendHex(text, byte, 2);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t word = 0;
            GetWord(code, address + i, word);
            AppendHex(text, word, 4);
        }
    }
    return Access::Ok;
}

Access Memory::Write(uint8_t code, uint32_t address, uint32_t count, std::string_view text) {
    if (!IsKnownMemory(code)) {
        return Access::UnknownMemory;
    }
    const uint32_t size = Elements(code);
    if (address > size || count > size - address) {
        return Access::OutOfRange;
    }
    // The length is checked before parsing, so each step-sized slice below is complete.
    if (text.size() != DataLength(code, count)) {
        return Access::BadData;
    }
    const size_t step = IsBitMemory(code) ? 2 : 4;
    std::vector<uint32_t> values;
    // All digits are parsed into values before anything is stored, so a bad digit anywhere leaves
    // memory unchanged.
    for (size_t at = 0; at < text.size(); at += step) {
        uint32_t value;
        if (!ParseHex(text.substr(at, step), value)) {
            return Access::BadData;
        }
        values.push_back(value);
    }
    if (IsBitMemory(code)) {
        for (uint32_t i = 0; i < count; ++i) {
            // Element i takes mask 0x80 >> (i % 8) of byte i / 8, the layout Read produces; bits
            // of the last byte beyond count are ignored.
            SetBit(code, address + i, (values[i / 8] & (0x80u >> (i % 8))) != 0);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            SetWord(code, address + i, static_cast<uint16_t>(values[i]));
        }
    }
    return Access::Ok;
}

namespace {

// Up to `count` blank-separated fields of `text`; returns how many there were
// (count + 1 when there are more).
size_t Fields(std::string_view text, std::string_view *fields, size_t count) {
    // Counting stops once count + 1 fields are seen, and only the first count are stored: "WR 0010
    // 1234 x" with count 3 returns 4, which ApplyImageLine rejects.
    size_t found = 0;
    size_t at = 0;
    while (found <= count) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) {
            break;
        }
        size_t end = text.find_first_of(" \t", at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (found < count) {
            fields[found] = text.substr(at, end - at);
        }
        ++found;
        at = end;
    }
    return found;
}

const char kImageExample[] = "e.g. \"WR 0010 1234\", \"BR 00010 1\" or \"station 01:02\"";

} // namespace

bool Memory::ApplyImageLine(std::string_view line, std::string &error) {
    // Drops the carriage return of a CRLF line end so it does not stick to the last field.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::string_view fields[3];
    const size_t count = Fields(line, fields, 3);
    // Fields skips leading blanks, so an indented '#' still marks a comment; fields[0] is never
    // empty once count > 0.
    if (count == 0 || fields[0][0] == '#') {
        return true;
    }
    // At most three characters are copied and upper-cased, and the match below also demands a
    // two-character field, so "wr" matches but "WRX" does not.
    std::string name(fields[0].substr(0, 3));
    for (char &c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const AreaName *area = nullptr;
    for (const AreaName &candidate : kAreaNames) {
        if (fields[0].size() == 2 && name == candidate.name) {
            area = &candidate;
        }
    }
    if (area == nullptr) {
        error = "unknown memory (expected WX WY WR WL WM TC, BX BY BL BM or BR BT DF DN; " +
                std::string(kImageExample) + ")";
        return false;
    }
    // The name is checked before the field count, so an unknown name gets the name error even on a
    // short line.
    if (count != 3) {
        error = std::string("expected a memory, a hex address and a hex value, ") + kImageExample;
        return false;
    }
    const bool bit = IsBitMemory(area->code);
    const uint32_t size = AreaSize(area->code);
    uint32_t where = 0, what = 0;
    // Fields longer than eight hex digits are refused before they are parsed into a 32-bit value.
    if (fields[1].size() > 8 || !ParseHex(fields[1], where)) {
        error = std::string("the address is not a hex number, ") + kImageExample;
        return false;
    }
    // Bit addresses are shown with five digits because bit areas reach 0xFFFFF; word addresses use
    // four.
    if (where >= size) {
        error = "address " + std::string(fields[1]) + " is outside the memory " + area->name +
                " (0 to " + Hex(size - 1, bit ? 5 : 4) + ")";
        return false;
    }
    // Bits accept only 0 or 1, words at most 0xFFFF.
    if (fields[2].size() > 8 || !ParseHex(fields[2], what) || what > (bit ? 1u : 0xFFFFu)) {
        error = std::string("bad value for ") + area->name +
                (bit ? " (expected 0 or 1)" : " (expected hex 0 to FFFF)");
        return false;
    }
    if (bit) {
        return SetBit(area->code, where, what == 1);
    }
    return SetWord(area->code, where, static_cast<uint16_t>(what));
}

// Areas are written in table order. Bit views are skipped because BitArea gives null for them, and
// their bits already appear in the X, Y, L and M words. Zero elements are left out.
std::string Memory::ImageLines() const {
    std::string out;
    for (const AreaName &area : kAreaNames) {
        if (IsWordCode(area.code)) {
            const std::vector<uint16_t> &words = *WordArea(area.code);
            for (uint32_t i = 0; i < words.size(); ++i) {
                if (words[i] != 0) {
                    out += std::string(area.name) + " " + Hex(i, 4) + " " + Hex(words[i], 4) + "\n";
                }
            }
        } else if (const std::vector<uint8_t> *bits = BitArea(area.code)) {
            for (uint32_t i = 0; i < kBitsPerArea; ++i) {
                // The same layout bits_ uses everywhere: bit n in byte n / 8 under mask 1 << n %
                // 8.
                if (((*bits)[i / 8] >> (i % 8) & 1) != 0) {
                    out += std::string(area.name) + " " + Hex(i, 5) + " 1\n";
                }
            }
        }
    }
    return out;
}

} // namespace htsim
