// Whole read and write transactions through QorMain, against a controller
// whose every answer the input chooses, on the fake clock.
//
// Input: a header that picks the command (single or block, read or write),
// the kind of gate, the count, the station's office, occupation and the
// time-out; then one chunk per driver write, each either raw bytes or a
// message made from a few input bytes (ACK, EOT, NAK, a response frame with
// a correct checksum and the length the request calls for, or a spoiled one).
//
// What must hold for every input, checked against a model of the line format
// written here and not taken from the driver:
// - the result is 0, 1 or 2 and the transaction ends;
// - every frame the driver writes is a well-formed telegram, ENQ or NAK;
// - nothing outside the requested cells of the host storage changes, a write
//   changes nothing, a read that fails with 2 changes nothing;
// - a successful read stores exactly what a checksum-valid response frame of
//   the right length, sent by the controller, carried;
// - a successful write's telegram encodes the storage.
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_line.h"
#include "host/records.h"
#include "tests/support/fake_platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing_support::FakeLine;

constexpr char STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15, CR = 0x0D;
constexpr int32_t kStation = 'A';

[[noreturn]] void Violation(const char *what) {
    std::fprintf(stderr, "transaction fuzzer: %s\n", what);
    std::abort();
}

// Gates as the address parser hands them out: bit-in-word, one-bit, word and
// double-word gates of every memory area.
struct GateKind {
    int32_t memoryType;
    bool bitInWord;
    int32_t width;
    uint32_t addressMask;
};
constexpr GateKind kGates[] = {
    {8, true, 16, 0xFFF},    {9, true, 16, 0xFFF},    {11, true, 16, 0xFFFF},
    {12, true, 16, 0xFFFF},  {2, false, 1, 0xFFFF},   {5, false, 1, 0xFFFF},
    {14, false, 1, 0xFFFF},  {15, false, 1, 0xFFFF},  {8, false, 16, 0xFFFF},
    {9, false, 16, 0xFFFF},  {10, false, 16, 0xFFFF}, {11, false, 16, 0xFFFF},
    {12, false, 16, 0xFFFF}, {13, false, 16, 0xFFFF}, {16, false, 32, 0xFFFE},
    {17, false, 32, 0xFFFE}, {18, false, 32, 0xFFFE}, {19, false, 32, 0xFFFE},
    {20, false, 32, 0xFFFE},
};
constexpr int32_t kTimeouts[] = {0, 1, 50, 100, 101, 300, 1000, 6000};

using fuzzing::Input;

// Fills what the input does not spell out (storage, long data sections), so
// that those are varied too.
struct Random {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

void AppendHex(std::string &out, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        out += kDigits[(value >> (4 * i)) & 0xF];
    }
}

uint8_t Sum(const std::string &text, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum += static_cast<unsigned char>(text[i]);
    }
    return static_cast<uint8_t>(sum);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Two plain hexadecimal digits, or -1.
int PlainHexByte(const char *text) {
    int high = HexDigit(text[0]), low = HexDigit(text[1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

uint8_t Reversed(uint8_t value) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        if (value & (1u << i)) {
            out |= static_cast<uint8_t>(0x80u >> i);
        }
    }
    return out;
}

uint32_t SwapHalves(uint32_t value) {
    return (value << 16) | (value >> 16);
}

// One element of a data section, read the way the line format defines it:
// white space skipped, one sign (counted in the width), an optional 0x prefix
// (not counted), then up to `width` digits of either case, never past `end`.
// `known` is false for a text the format leaves open (a 0x prefix with no
// digit behind it).
struct Element {
    bool ok;
    bool known;
    uint32_t value;
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Element ReadElement(const char *text, const char *end, int width) {
    const char *p = text;
    while (p < end && IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    int room = width;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
        --room;
    }
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (end - p < 3 || HexDigit(p[2]) < 0) {
            return {false, false, 0};
        }
        p += 2;
    }
    uint32_t value = 0;
    int digits = 0;
    while (digits < room && p < end && HexDigit(*p) >= 0) {
        value = value * 16 + static_cast<uint32_t>(HexDigit(*p));
        ++p;
        ++digits;
    }
    if (digits == 0) {
        return {false, true, 0};
    }
    return {true, true, negative ? 0u - value : value};
}

enum class ValueKind { Digital, Word, DoubleWord };

struct Transaction {
    int32_t command = QOR_SINGLE_READ;
    GateKind gate{};
    IoRequest io{};
    uint8_t office = 0xFF, loop = 0, unit = 0;
    bool occupation = true;

    bool Single() const { return command == QOR_SINGLE_READ || command == QOR_SINGLE_WRITE; }
    bool Read() const { return command == QOR_SINGLE_READ || command == QOR_BLOCK_READ; }
    ValueKind Kind() const {
        if (Single()) {
            return io.gateType == QOR_GATE_DIGITAL ? ValueKind::Digital
                   : gate.width == 32              ? ValueKind::DoubleWord
                                                   : ValueKind::Word;
        }
        return gate.width == 1    ? ValueKind::Digital
               : gate.width == 32 ? ValueKind::DoubleWord
                                  : ValueKind::Word;
    }
    int32_t Groups() const { return io.count / 8 + (io.count % 8 != 0 ? 1 : 0); }
    // Bytes of the host storage the transaction may touch: [first, last).
    void Cells(size_t &first, size_t &last) const {
        if (Single()) {
            first = Kind() == ValueKind::DoubleWord ? 0 : 2;
            last = 4;
            return;
        }
        first = 0;
        switch (Kind()) {
        case ValueKind::Digital:
            last = static_cast<size_t>(Groups());
            break;
        case ValueKind::Word:
            last = 2 * static_cast<size_t>(io.count);
            break;
        case ValueKind::DoubleWord:
            last = 4 * static_cast<size_t>(io.count);
            break;
        }
    }
    // Characters of the data section a read response carries; decided by
    // count, not by single or block.
    size_t ResponseDataLength() const {
        if (io.count == 1) {
            return io.gateType == QOR_GATE_DIGITAL ? 2 : gate.width == 32 ? 8 : 4;
        }
        if (gate.width == 1) {
            return 2 * static_cast<size_t>(Groups());
        }
        return (gate.width == 32 ? 8 : 4) * static_cast<size_t>(io.count);
    }
    size_t ResponsePosition() const { return office == 0xFF ? 9 : 11; }
    std::string Header(char first) const {
        std::string out(1, first);
        out += '0';
        if (office != 0xFF) {
            AppendHex(out, office, 2);
        }
        return out;
    }
    std::string Telegram(const uint8_t *storage) const {
        std::string out = Header(STX);
        AppendHex(out, loop, 2);
        AppendHex(out, unit, 2);
        out += "0000";
        AppendHex(out, Read() ? (occupation ? 0x40 : 0xA0) : (occupation ? 0x42 : 0xA2), 2);
        const GateAddress &g = io.gateAddress;
        uint32_t code = static_cast<uint32_t>(g.memoryType);
        uint32_t address = static_cast<uint32_t>(g.address);
        uint32_t count = static_cast<uint32_t>(io.count);
        if (g.bit != -1) {
            code -= 8;
            address = address * 16 + static_cast<uint32_t>(g.bit);
        } else if (g.width == 32) {
            code -= 8;
            address *= 2;
            count *= 2;
        }
        AppendHex(out, code, 2);
        AppendHex(out, address, 6);
        AppendHex(out, count, 2);
        if (!Read()) {
            AppendData(out, storage);
        }
        AppendHex(out, Sum(out, 1, out.size()), 2);
        out += CR;
        return out;
    }
    void AppendData(std::string &out, const uint8_t *storage) const {
        uint16_t unit16;
        uint32_t cell;
        if (Single()) {
            std::memcpy(&unit16, storage + 2, 2);
            std::memcpy(&cell, storage, 4);
            switch (Kind()) {
            case ValueKind::Digital:
                out += unit16 != 0 ? "80" : "00";
                break;
            case ValueKind::Word:
                AppendHex(out, unit16, 4);
                break;
            case ValueKind::DoubleWord:
                AppendHex(out, SwapHalves(cell), 8);
                break;
            }
            return;
        }
        switch (Kind()) {
        case ValueKind::Digital:
            for (int32_t i = 0; i < Groups(); ++i) {
                AppendHex(out, Reversed(storage[i]), 2);
            }
            break;
        case ValueKind::Word:
            for (int32_t i = 0; i < io.count; ++i) {
                std::memcpy(&unit16, storage + 2 * i, 2);
                AppendHex(out, unit16, 4);
            }
            break;
        case ValueKind::DoubleWord:
            for (int32_t i = 0; i < io.count; ++i) {
                std::memcpy(&cell, storage + 4 * i, 4);
                AppendHex(out, SwapHalves(cell), 8);
            }
            break;
        }
    }
    // Decodes the data section at `text` into `storage` as a successful
    // read must have stored it. False when an element is not hexadecimal;
    // `known` false when the format leaves an element open.
    bool Decode(const char *text, const char *end, uint8_t *storage, bool &known) const {
        known = true;
        auto element = [&](size_t at, int width, uint32_t &value) {
            Element e = ReadElement(text + at, end, width);
            known = known && e.known;
            value = e.value;
            return e.ok;
        };
        uint32_t value = 0;
        if (Single()) {
            int width = Kind() == ValueKind::Digital ? 2 : Kind() == ValueKind::Word ? 4 : 8;
            if (!element(0, width, value)) {
                return false;
            }
            if (Kind() == ValueKind::DoubleWord) {
                uint32_t cell = SwapHalves(value);
                std::memcpy(storage, &cell, 4);
            } else {
                uint16_t unit16 = Kind() == ValueKind::Digital
                                      ? static_cast<uint16_t>((value >> 7) & 1)
                                      : static_cast<uint16_t>(value);
                std::memcpy(storage + 2, &unit16, 2);
            }
            return true;
        }
        switch (Kind()) {
        case ValueKind::Digital:
            for (int32_t i = 0; i < Groups(); ++i) {
                if (!element(2 * static_cast<size_t>(i), 2, value)) {
                    return false;
                }
                storage[i] = Reversed(static_cast<uint8_t>(value));
            }
            break;
        case ValueKind::Word:
            for (int32_t i = 0; i < io.count; ++i) {
                if (!element(4 * static_cast<size_t>(i), 4, value)) {
                    return false;
                }
                uint16_t unit16 = static_cast<uint16_t>(value);
                std::memcpy(storage + 2 * i, &unit16, 2);
            }
            break;
        case ValueKind::DoubleWord:
            for (int32_t i = 0; i < io.count; ++i) {
                if (!element(8 * static_cast<size_t>(i), 8, value)) {
                    return false;
                }
                uint32_t cell = SwapHalves(value);
                std::memcpy(storage + 4 * i, &cell, 4);
            }
            break;
        }
        return true;
    }
};

// Plays the controller: answers each driver write with the next chunk.
class Controller {
public:
    Controller(Input &input, const Transaction &t, Random &random)
        : input_(input), t_(t), random_(random) {}

    // A chunk 0xE1 makes the write it answers fail instead.
    bool FailNext() {
        if (input_.Peek() == 0xE1) {
            input_.Byte();
            return true;
        }
        return false;
    }

    void Answer(FakeLine &line, const std::string &frame) {
        if (++writes_ > 4000) {
            Violation("the transaction does not end");
        }
        if (!frame.empty() && frame[0] == STX) {
            // An occupation request or a write is answered without data.
            size_t body = t_.office == 0xFF ? 10 : 12;
            bool task = frame.compare(body, 2, "16") == 0 || frame.compare(body, 2, "17") == 0;
            expectData_ = task || !t_.Read() ? 0 : t_.ResponseDataLength();
        }
        if (input_.Empty()) {
            return; // silence from here on
        }
        std::string chunk = Chunk();
        line.Feed(chunk);
        delivered_ += chunk;
    }

    const std::string &Delivered() const { return delivered_; }

private:
    char DataDigit() {
        uint8_t b = input_.Empty() ? static_cast<uint8_t>(random_.Next()) : input_.Byte();
        static const char kUpper[] = "0123456789ABCDEF";
        static const char kLower[] = "0123456789abcdef";
        return (b & 0x10) ? kLower[b & 0xF] : kUpper[b & 0xF];
    }

    std::string Response(uint8_t variant, bool spoil) {
        static const uint8_t kCodes[] = {0, 0, 0, 0, 5, 1, 2, 0xFF};
        std::string out = t_.Header(STX);
        AppendHex(out, t_.loop, 2);
        AppendHex(out, t_.unit, 2);
        out += "000";
        uint8_t code = kCodes[variant & 7];
        if (code == 0xFF) {
            code = input_.Byte();
        }
        AppendHex(out, code, 2);
        AppendHex(out, input_.Byte(), 2); // command field
        size_t length = expectData_;
        int spoilage = spoil ? input_.Byte() % 4 : -1;
        if (spoilage == 1) {
            length += static_cast<size_t>(input_.Byte() % 5) - 2; // may wrap: see below
            if (length > 600) {
                length = 0;
            }
        }
        for (size_t i = 0; i < length; ++i) {
            out += DataDigit();
        }
        if (spoilage == 2 && length > 0) {
            // A character the format handles specially, or any byte.
            static const char kOdd[] = " +-xXG\t\r";
            uint8_t b = input_.Byte();
            out[out.size() - 1 - input_.Byte() % length] =
                (b & 0x80) ? static_cast<char>(b & 0x7F) : kOdd[b & 7];
        }
        uint8_t sum = Sum(out, 1, out.size());
        if (spoilage == 0) {
            sum = static_cast<uint8_t>(sum + 1 + input_.Byte() % 255);
        }
        AppendHex(out, sum, 2);
        if (spoilage == 3) {
            out += static_cast<char>(input_.Byte()); // in place of the CR
        } else {
            out += CR;
        }
        return out;
    }

    std::string Chunk() {
        uint8_t h = input_.Byte();
        uint8_t n = h & 31;
        std::string out;
        switch (h >> 5) {
        case 0: // raw
            for (uint8_t i = 0; i < n; ++i) {
                out += static_cast<char>(input_.Byte());
            }
            break;
        case 1: { // raw, long
            size_t length = ((static_cast<size_t>(n) << 8) | input_.Byte()) % 600;
            for (size_t i = 0; i < length && !input_.Empty(); ++i) {
                out += static_cast<char>(input_.Byte());
            }
            break;
        }
        case 2:
        case 3:
            out += (h >> 5) == 2 ? ACK : EOT;
            if (n == 0) {
                out += CR;
            } else {
                for (int i = 0; i < 3; ++i) {
                    out += static_cast<char>(input_.Byte());
                }
            }
            break;
        case 4:
            out += NAK;
            if (n & 1) {
                AppendHex(out, input_.Byte(), 2);
            }
            AppendHex(out, input_.Byte(), 2);
            out += CR;
            break;
        case 5:
            out = Response(n, false);
            break;
        case 6:
            out = Response(n, true);
            break;
        default: // silence
            break;
        }
        return out;
    }

    Input &input_;
    const Transaction &t_;
    Random &random_;
    size_t expectData_ = 0;
    std::string delivered_;
    int writes_ = 0;
};

// Every frame the driver writes: a telegram with a correct checksum, an ENQ
// poll or a NAK 0xFF, each with the station's header.
void CheckFrames(const FakeLine &line, const Transaction &t) {
    const std::string enq = t.Header(ENQ) + "1\r";
    const std::string nak = t.Header(NAK) + "FF\r";
    for (const std::string &frame : line.frames) {
        if (frame == enq || frame == nak) {
            continue;
        }
        std::string head = t.Header(STX);
        AppendHex(head, t.loop, 2);
        AppendHex(head, t.unit, 2);
        head += "0000";
        if (frame.size() < head.size() + 7 || frame.compare(0, head.size(), head) != 0 ||
            frame.back() != CR) {
            Violation("a frame that is neither a telegram, an ENQ nor a NAK");
        }
        int sum = PlainHexByte(frame.data() + frame.size() - 3);
        if (sum != Sum(frame, 1, frame.size() - 3)) {
            Violation("a telegram with a wrong checksum");
        }
    }
}

// The message a successful transaction ended on: a data frame in rxBuffer,
// up to its first CR, with a valid checksum, the expected length and
// response code 0, sent as it stands by the controller. Returns its length.
size_t CheckFinalFrame(const DriverContext &context, const Transaction &t, size_t dataLength,
                       const std::string &delivered) {
    const char *rx = context.rxBuffer;
    if (rx[0] != STX) {
        Violation("success without a data frame");
    }
    const void *cr = std::memchr(rx, CR, QOR_BUFFER_SIZE);
    if (cr == nullptr) {
        Violation("success on a frame without CR");
    }
    size_t n = static_cast<size_t>(static_cast<const char *>(cr) - rx) + 1;
    if (n != t.ResponsePosition() + 7 + dataLength) {
        Violation("success on a frame of the wrong length");
    }
    std::string frame(rx, n);
    int sum = PlainHexByte(rx + n - 3);
    if (sum >= 0 && sum != Sum(frame, 1, n - 3)) {
        Violation("success on a frame with a wrong checksum");
    }
    int code = PlainHexByte(rx + t.ResponsePosition());
    if (code > 0) {
        Violation("success on a response code other than 0");
    }
    if (delivered.find(frame) == std::string::npos) {
        Violation("success on a frame the controller never sent");
    }
    return n;
}

// The host's storage between guard bytes, and its content before the call.
constexpr size_t kGuard = 32, kCells = 256;
uint8_t storage[kGuard + kCells + kGuard];
uint8_t before[sizeof storage];

// The invariants, once the transaction has ended with `result`.
void Check(const Transaction &t, int32_t result, const IoRequest &io, const FakeLine &line,
           const DriverContext &context, const std::string &delivered) {
    if (result < 0 || result > 2) {
        Violation("a result other than 0, 1 or 2");
    }
    if (std::memcmp(&io, &t.io, sizeof io) != 0) {
        Violation("the request record changed");
    }
    CheckFrames(line, t);

    size_t first = 0, last = 0;
    t.Cells(first, last);
    bool mayStore = t.Read() && result != 2;
    for (size_t i = 0; i < sizeof storage; ++i) {
        bool requested = i >= kGuard + first && i < kGuard + last;
        if (storage[i] != before[i] && !(mayStore && requested)) {
            Violation(requested ? "storage changed by a write or a failed read"
                                : "a write outside the requested cells");
        }
    }
    if (result != 0) {
        return;
    }
    size_t dataLength = t.Read() ? t.ResponseDataLength() : 0;
    size_t n = CheckFinalFrame(context, t, dataLength, delivered);
    // The last telegram sent is the transaction's own.
    std::string telegram;
    for (const std::string &frame : line.frames) {
        if (frame[0] == STX) {
            telegram = frame;
        }
    }
    if (telegram != t.Telegram(before + kGuard)) {
        Violation(t.Read() ? "a read telegram that does not name the gate"
                           : "a write telegram that does not encode the storage");
    }
    if (t.Read()) {
        static uint8_t expected[sizeof storage];
        std::memcpy(expected, before, sizeof storage);
        bool known = true;
        const char *text = context.rxBuffer + t.ResponsePosition() + 4;
        bool decoded = t.Decode(text, context.rxBuffer + n, expected + kGuard, known);
        if (known && !decoded) {
            Violation("success on a data section that is not hexadecimal");
        }
        if (known && std::memcmp(expected, storage, sizeof storage) != 0) {
            Violation("a read stored other values than the frame carried");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) {
        return 0;
    }
    Input input(data, size);
    static const int32_t kCommands[] = {QOR_SINGLE_READ, QOR_BLOCK_READ, QOR_SINGLE_WRITE,
                                        QOR_BLOCK_WRITE};
    Transaction t;
    uint8_t b0 = input.Byte();
    t.command = kCommands[b0 & 3];
    uint8_t kind = input.Byte();
    uint8_t countByte = input.Byte();
    uint8_t flags = input.Byte();
    uint8_t officeOrBit = input.Byte();
    uint32_t address = input.Byte();
    address = (address << 8) | input.Byte();
    uint8_t seed = input.Byte();
    uint8_t typeByte = input.Byte();
    Random random{0x9E3779B9u ^ (static_cast<uint32_t>(seed) << 8) ^ b0};

    // Blocks of bit-in-word gates are never admitted by the parser.
    constexpr size_t kKinds = sizeof kGates / sizeof kGates[0];
    t.gate = kGates[t.Single() ? kind % kKinds : 4 + kind % (kKinds - 4)];
    GateAddress &gate = t.io.gateAddress;
    gate.station = kStation;
    gate.memoryType = t.gate.memoryType;
    gate.address = static_cast<int32_t>(address & t.gate.addressMask);
    gate.bit = t.gate.bitInWord ? officeOrBit % 16 : -1;
    gate.width = t.gate.width;
    if (t.Single()) {
        t.io.count = 1;
        static const int32_t kWordTypes[] = {0, 1, 2};
        t.io.gateType = (t.gate.bitInWord || t.gate.width == 1) ? QOR_GATE_DIGITAL
                        : t.gate.width == 32                    ? 4 + typeByte % 2
                                                                : kWordTypes[typeByte % 3];
    } else {
        int32_t limit = t.gate.width == 1 ? 240 : t.gate.width == 16 ? 120 : 60;
        t.io.count = countByte % (limit + 1);
        t.io.gateType = typeByte % 7;
    }
    t.office = (flags & 1) ? static_cast<uint8_t>(officeOrBit == 0xFF ? 0 : officeOrBit) : 0xFF;
    t.occupation = (flags & 2) != 0;
    t.loop = static_cast<uint8_t>(random.Next());
    t.unit = static_cast<uint8_t>(random.Next());

    // The host's storage between guard bytes, all of it filled.
    for (uint8_t &byte : storage) {
        byte = static_cast<uint8_t>(random.Next());
    }
    std::memcpy(before, storage, sizeof storage);
    t.io.data = storage + kGuard;

    // One port for the whole run: opening and closing it for every input
    // would cost more than most transactions.
    FakeLine &line = testing_support::Line();
    static DriverContext context;
    static platform::PortHandle port = 0;
    if (port == 0) {
        testing_support::ResetLine();
        port = platform::OpenPort("COM1");
    }
    std::memset(&context, 0, sizeof context);
    context.timeout = kTimeouts[(flags >> 4) & 7];
    context.interFrameGap = (flags & 8) ? 10 : 0;
    context.occupationEnabled = t.occupation ? 1 : 0;
    std::memset(context.stations, 0xFF, sizeof context.stations);
    for (StationEntry &entry : context.stations) {
        entry.occupied = 0;
    }
    StationEntry &station = context.stations[kStation];
    station.loop = t.loop;
    station.unit = t.unit;
    station.office = t.office;
    station.occupied = (flags & 4) ? 1 : 0;
    context.portHandle = port;
    std::memcpy(context.portSettings.portName, "COM1", 5);
    context.startMark = 787; // started: the port is the context's own
    platform::SetTimeouts(context.portHandle,
                          context.timeout <= 0 ? 10 : static_cast<uint32_t>(context.timeout) * 10);

    Controller controller(input, t, random);
    line.failWrite = [&](const std::string &) { return controller.FailNext(); };
    line.onWrite = [&](FakeLine &l, const std::string &frame) { controller.Answer(l, frame); };

    IoRequest io = t.io;
    DriverRequest request{};
    request.context = &context;
    request.command = t.command;
    request.instance = 1;
    request.params = &io;
    int32_t result = QorMain(&request);
    // QORHT_FUZZ_VERBOSE=1 shows what each input came to, e.g. when a
    // corpus is replayed.
    static const bool verbose = std::getenv("QORHT_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "command %d gate %d count %d: result %d after %zu frames\n", t.command,
                     t.gate.memoryType, t.io.count, result, line.frames.size());
    }
    Check(t, result, io, line, context, controller.Delivered());
    fuzz_support::ReleaseInput(line);
    return 0;
}
