// Gate address texts: parsing into a GateAddress and the single and block
// checks of the address parser commands.
#include "gates/gate_parser.h"

#include "base/fixed_width.h"
#include "platform/host_log.h"

namespace qor {

namespace {

// A gate address is exactly eight characters: one station character, two type letters and five
// address characters.
constexpr int kTextLength = 8;

// Compares the two type characters with a table entry as a two-character
// string comparison does: an entry shorter than two characters would need the
// text to end with it.
bool TypeEquals(const char *type, const char *entry) {
    for (int i = 0; i < 2; ++i) {
        if (type[i] != entry[i]) {
            return false;
        }
        if (entry[i] == '\0') {
            return true;
        }
    }
    // Two matching characters are enough; the third character of the text is never looked at.
    return true;
}

// Counts at most one character past the valid length, so a text of any size
// costs nine reads.
int BoundedLength(const char *text) {
    int length = 0;
    while (length <= kTextLength && text[length] != '\0') {
        ++length;
    }
    return length;
}

} // namespace

// Returns 0 with params->gateAddress filled, or 1 with a logged reason. SingleParse and BlockParse
// both start here. Fields written before a failing step, such as station, stay written.
int32_t Parse(DriverRequest *request) {
    auto *params = request != nullptr ? static_cast<ParseRequest *>(request->params) : nullptr;
    if (params == nullptr || params->addressText == nullptr) {
        err(kLogProgress, "QOR%s> Parse() no gate address text", kDriverId);
        return 1;
    }
    if (request->context == nullptr) {
        err(kLogProgress, "QOR%s> Parse() no driver context", kDriverId);
        return 1;
    }
    const char *original = params->addressText;
    // A shorter text gives its own length and a longer one gives nine, so only exactly eight
    // passes.
    if (BoundedLength(original) != kTextLength) {
        err(kLogProgress, "QOR%s> Parse() illegal length gate addr string '%s'", kDriverId,
            original);
        return 1;
    }

    char text[kTextLength + 1];
    // Only a to z are upper-cased, so lower-case type letters still match the table, and every
    // other byte passes through unchanged.
    for (int i = 0; i < kTextLength; ++i) {
        char c = original[i];
        text[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    text[kTextLength] = '\0';

    GateAddress &gate = params->gateAddress;
    // The station byte, taken as 0 to 255, indexes the station table. A '*' needs no configured
    // station.
    unsigned station = static_cast<unsigned char>(text[0]);
    gate.station = static_cast<int32_t>(station);
    if (text[0] != '*') {
        const StationEntry &entry = request->context->stations[station];
        // Loop and office both 0xFF mark a station that the init file left undefined.
        if (entry.loop == 0xFF && entry.office == 0xFF) {
            err(kLogProgress, "QOR%s> Parse(), Station '%c' not defined in init file, '%s'",
                kDriverId, static_cast<int>(station), text);
            return 1;
        }
    }

    // This is a linear search. The "?" rows can never match a text with no NUL in it, and the
    // empty-name row stops the search with code left on it.
    int32_t code = 0;
    while (memoryTypeNames[code].name[0] != '\0' &&
           !TypeEquals(text + 1, memoryTypeNames[code].name)) {
        ++code;
    }
    const MemoryType &type = memoryTypeNames[code];
    if (type.name[0] == '\0') {
        err(kLogProgress, "QOR%s> Parse() illegal memory type gate '%s'", kDriverId, text);
        return 1;
    }
    gate.memoryType = code;

    const char *address = text + 3;
    const char *end = text + kTextLength;
    const AddressRule rule = type.rule;
    uint32_t first = 0;  // h of "%03x%02u", else v
    uint32_t second = 0; // d of "%03x%02u"
    // ok starts false, so a Never rule, which scans nothing, is rejected below.
    ScanResult scanned{false, 0, address};
    switch (rule) {
    case AddressRule::BitOfWordHexDec:
    case AddressRule::OneBitHexDec:
        // Three hex characters are read first, then two decimal ones from where the hex scan
        // stopped.
        scanned = ScanHex(address, end, 3);
        if (scanned.ok) {
            first = scanned.value;
            scanned = ScanDecimal(scanned.next, end, 2);
            second = scanned.value;
        }
        break;
    case AddressRule::OneBitDec:
    case AddressRule::WordDec:
        scanned = ScanDecimal(address, end, 5);
        first = scanned.value;
        break;
    case AddressRule::Never:
        break;
    // OneBitHex, BitOfWordHex, WordHex and DoubleWordHex read all five characters as hex.
    default:
        scanned = ScanHex(address, end, 5);
        first = scanned.value;
        break;
    }
    if (!scanned.ok) {
        err(kLogProgress, "QOR%s> Parse() illegal address gate '%s'", kDriverId, text);
        return 1;
    }

    // All arithmetic is unsigned and wraps at 32 bits.
    uint32_t wordAddress = first;
    int32_t bit = -1;
    switch (rule) {
    case AddressRule::BitOfWordHexDec:
        // For example, h 0x012 and d 20 give word 18*16 + 1 = 289 and bit 4.
        wordAddress = first * 16u + second / 16u;
        bit = static_cast<int32_t>(second % 16u);
        break;
    case AddressRule::BitOfWordHex:
        // For example, 0x0012A gives word 18 and bit 10, which is the last hex digit.
        wordAddress = first / 16u;
        bit = static_cast<int32_t>(first % 16u);
        break;
    case AddressRule::OneBitHexDec:
        // For example, h 0x012 and d 34 give bit address 18*256 + 34 = 4642.
        wordAddress = first * 256u + second;
        break;
    case AddressRule::DoubleWordHex:
        // For example, 0x00010 is stored as word 8, while an odd value is rejected.
        if (first % 2u != 0) {
            err(kLogFailure, "QOR%s> Parse() error address gate must be even '%s'", kDriverId,
                text);
            return 1;
        }
        wordAddress = first / 2u;
        break;
    // The one-bit and plain word types keep the scanned value as the address, with bit -1.
    default:
        break;
    }
    // A bit of a word is stored under its word type: BX, code 0, becomes WX, code 8.
    if (type.bitOfWord) {
        gate.memoryType = code + kWordAreaOffset;
    }
    gate.address = static_cast<int32_t>(wordAddress);
    gate.bit = bit;
    // The width is the table width, so a bit of a word carries 16 together with a bit number.
    gate.width = type.width;
    return 0;
}

int32_t SingleParse(DriverRequest *request) {
    int32_t result = Parse(request);
    if (result != 0) {
        return result;
    }
    const auto *params = static_cast<const ParseRequest *>(request->params);
    const GateAddress &gate = params->gateAddress;
    int32_t type = params->gateType;
    // A bit of a word has width 16 but bit >= 0, so it is checked as digital before the width
    // tests.
    if (gate.bit != -1 || gate.width == 1) {
        if (type != QOR_GATE_DIGITAL) {
            err(kLogProgress, "QOR%s> SingleParse() Gate type should be digital", kDriverId);
            return 1;
        }
    } else if (gate.width == 32) {
        if (type != QOR_GATE_ANALOG32_4 && type != QOR_GATE_ANALOG32_5) {
            err(kLogFailure, "QOR%s> SingleParse() Gate:%s type should be 32-bit analog", kDriverId,
                params->addressText);
            return 1;
        }
    } else if (type != QOR_GATE_ANALOG16_0 && type != QOR_GATE_ANALOG16_1 &&
               type != QOR_GATE_ANALOG16_2) {
        err(kLogProgress, "QOR%s> SingleParse() Gate type should be 16-bit analog", kDriverId);
        return 1;
    }
    return 0;
}

int32_t BlockParse(DriverRequest *request) {
    int32_t result = Parse(request);
    if (result != 0) {
        return result;
    }
    const auto *params = static_cast<const ParseRequest *>(request->params);
    const GateAddress &gate = params->gateAddress;
    // Only gates with bit -1 may form a block; one-bit types of width 1 get past this check.
    if (gate.bit != -1) {
        err(kLogProgress, "QOR%s> BlockParse() not allowed for this digital gate", kDriverId);
        err(kLogProgress, "QOR%s>    define block of analog gates", kDriverId);
        return 1;
    }
    // The limit comes from the stored code. MemoryTypeOf returns nullptr only outside 0 to 20, and
    // in that case no limit is checked.
    const MemoryType *type = MemoryTypeOf(gate.memoryType);
    // The limits are 240 for one-bit types, 120 for word types and 60 for double words, matching
    // the messages below.
    if (type != nullptr && params->blockSize > type->blockLimit) {
        if (gate.width == 1) {
            err(kLogProgress, "QOR%s> BlockParse() blocksioze > 240 for digital gates", kDriverId);
        } else if (gate.width == 32) {
            err(kLogProgress, "QOR%s> BlockParse() blocksioze > 60 for double word analog gates",
                kDriverId);
        } else {
            err(kLogProgress, "QOR%s> BlockParse() blocksioze > 120 for word analog gates",
                kDriverId);
        }
        return 1;
    }
    return 0;
}

} // namespace qor
