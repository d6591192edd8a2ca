// Host records of any content through QorMain: every command code (those
// without a handler and those out of range included), records built from the
// input with counts, gate fields and line settings of any value, null and
// guarded data pointers, port names without a NUL, contexts never started.
//
// Each input is a run of calls on one context. The library starts serving;
// after EndQor every call must return 0 and change nothing. Around every
// record, the context and the value storage lie guard bytes that no call may
// change; records the driver only reads must come back unchanged.
//
// At exit the fuzzer prints how many inputs reached each handler.
#include "fuzz/support/fuzz_input.h"
#include "host/driver.h"
#include "host/records.h"
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing_support::FakeLine;

constexpr char STX = 0x02, EOT = 0x04, ACK = 0x06, CR = 0x0D;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr int kCodes = 18; // -1 to 16 and beyond map into 0..17

[[noreturn]] void Violation(const char *what, int32_t command) {
    std::fprintf(stderr, "host-record fuzzer: command %d: %s\n", command, what);
    std::abort();
}

using fuzzing::Input;

// A region with guard bytes on both sides.
template <size_t N> struct Guarded {
    uint8_t before[kGuard];
    alignas(16) uint8_t body[N];
    uint8_t after[kGuard];

    void Arm() {
        std::memset(before, kGuardByte, kGuard);
        std::memset(after, kGuardByte, kGuard);
    }
    bool Intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (before[i] != kGuardByte || after[i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
};

// Per command code: inputs that reached its handler, and inputs in which it
// succeeded (code 0 stands for every code outside 1 to 16).
unsigned long reached[kCodes];
unsigned long succeeded[kCodes];
unsigned long inputs;

void PrintReached() {
    static const char *const kNames[kCodes] = {
        "out of range",
        "ColdStart",
        "WarmStart",
        "SingleAddressParser",
        "BlockAddressParser",
        "SingleRead",
        "BlockRead",
        "SingleWrite",
        "code 8",
        "code 9",
        "BlockWrite",
        "EndQor",
        "CloseCom",
        "ReOpenCom",
        "GetQorInfo",
        "ChangeQorParams",
        "code 16",
        "",
    };
    std::fprintf(stderr,
                 "host-record fuzzer: %lu inputs; inputs that reached each command "
                 "(and in which it returned 0):\n",
                 inputs);
    for (int code = 0; code <= 16; ++code) {
        std::fprintf(stderr, "  %2d %-20s %lu (%lu)\n", code, kNames[code], reached[code],
                     succeeded[code]);
    }
}

// The data-section length a read response carries for this record, so that
// the line can answer with frames the engine takes; any count, any width.
size_t ResponseDataLength(const IoRequest &io) {
    if (io.count <= 0) {
        return 0;
    }
    size_t count = static_cast<size_t>(std::min(io.count, 480));
    if (count == 1) {
        return io.gateType == QOR_GATE_DIGITAL ? 2 : io.gateAddress.width == 32 ? 8 : 4;
    }
    if (io.gateAddress.width == 1) {
        return 2 * ((count + 7) / 8);
    }
    return std::min<size_t>((io.gateAddress.width == 32 ? 8 : 4) * count, 480);
}

void AppendHex(std::string &out, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        out += kDigits[(value >> (4 * i)) & 0xF];
    }
}

// Bytes of the storage the driver may touch for this record.
size_t StorageReach(const IoRequest &io, int32_t command, size_t size) {
    if (command == QOR_SINGLE_READ || command == QOR_SINGLE_WRITE) {
        return 4;
    }
    if (io.count <= 0) {
        return 0;
    }
    size_t count = static_cast<size_t>(io.count);
    size_t bytes = io.gateAddress.width == 1    ? (count + 7) / 8
                   : io.gateAddress.width == 32 ? 4 * count
                                                : 2 * count;
    return std::min(bytes, size);
}

struct State {
    Guarded<sizeof(DriverContext)> context;
    Guarded<128> record; // the largest parameter record fits
    Guarded<64> text;    // a gate address text
    Guarded<1024> storage;
    Guarded<sizeof(DriverRequest)> request;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = false;
    if (!registered) {
        std::atexit(PrintReached);
        registered = true;
    }
    ++inputs;
    Input input(data, size);
    qor::ResetEndedForFuzzing();
    // The line and the port table start fresh: the previous input reset them
    // on its way out, giving back all it allocated (libFuzzer runs a costly
    // leak check after any input that does not).
    static bool first = true;
    if (first) {
        testing_support::ResetLine();
        first = false;
    }
    FakeLine &line = testing_support::Line();
    line.files["QORHT.INT"] = "A : 01 02\nB : 01 03 05\nC : 7F 00 FF\n";

    static State s;
    s.context.Arm();
    s.record.Arm();
    s.text.Arm();
    s.storage.Arm();
    s.request.Arm();
    // A context the host never started holds whatever its memory held.
    std::memset(s.context.body, input.Byte(), sizeof s.context.body);
    auto *context = reinterpret_cast<DriverContext *>(s.context.body);

    // The line: silent, or a controller that accepts every telegram and
    // answers every poll with a frame of response code 0 and the data the
    // request asks for (digits from the input).
    uint8_t lineMode = input.Byte();
    const IoRequest *current = nullptr;
    line.onWrite = [&](FakeLine &l, const std::string &frame) {
        if ((lineMode & 3) == 0 || frame.empty()) {
            return;
        }
        if (frame[0] == STX) {
            l.Feed(std::string(1, ACK) + CR);
            return;
        }
        if ((lineMode & 3) == 1 && input.Byte() % 4 == 0) {
            l.Feed(std::string(1, EOT) + CR);
            return;
        }
        // The response code stands behind the station header, two characters
        // longer with an office, as the poll is.
        std::string out(1, STX);
        out += std::string(frame.size() > 4 ? 10 : 8, '0');
        out += "0000";
        size_t length = current != nullptr ? ResponseDataLength(*current) : 0;
        for (size_t i = 0; i < length; ++i) {
            out += "0123456789ABCDEF"[input.Byte() & 0xF];
        }
        uint32_t sum = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            sum += static_cast<unsigned char>(out[i]);
        }
        AppendHex(out, sum & 0xFF, 2);
        out += CR;
        l.Feed(out);
    };

    bool ended = false;
    bool reachedHere[kCodes] = {};
    bool succeededHere[kCodes] = {};
    for (int call = 0; call < 12 && !input.Empty(); ++call) {
        uint8_t codeByte = input.Byte();
        uint8_t shape = input.Byte();
        int32_t command;
        switch (codeByte >> 6) {
        case 0:
        case 1:
            command = 1 + codeByte % 16;
            break;
        case 2:
            command = static_cast<int8_t>(input.Byte());
            break;
        default:
            command = static_cast<int32_t>(input.Byte()) << 24 | input.Byte();
            break;
        }

        // The parameter record: the input's bytes, then the pointers it
        // holds set to null or to guarded storage.
        std::memset(s.record.body, 0, sizeof s.record.body);
        input.Bytes(s.record.body, (shape & 0x40) ? sizeof s.record.body : 40);
        size_t textLength = input.Byte() % sizeof s.text.body;
        input.Bytes(s.text.body, sizeof s.text.body);
        s.text.body[textLength] = '\0';
        std::memset(s.storage.body, input.Byte(), sizeof s.storage.body);
        switch (command) {
        case QOR_COLD_START:
        case QOR_CHANGE_PARAMS:
            if (shape & 0x20) {
                std::memcpy(s.record.body, (shape & 0x10) ? "COM1" : "COM2", 5);
            }
            break;
        case QOR_SINGLE_ADDRESS_PARSER:
        case QOR_BLOCK_ADDRESS_PARSER: {
            auto *parse = reinterpret_cast<ParseRequest *>(s.record.body);
            parse->addressText =
                (shape & 0x20) ? reinterpret_cast<const char *>(s.text.body) : nullptr;
            break;
        }
        case QOR_SINGLE_READ:
        case QOR_BLOCK_READ:
        case QOR_SINGLE_WRITE:
        case QOR_BLOCK_WRITE: {
            auto *io = reinterpret_cast<IoRequest *>(s.record.body);
            io->data = (shape & 0x20) ? s.storage.body : nullptr;
            if (shape & 0x10) {
                // Fields near what the parser hands out, so that many requests
                // get as far as the line: a station the INT file knows, small
                // addresses, the usual bits, widths and counts, in any mix.
                static const int32_t kWidths[] = {1, 16, 32, 16};
                GateAddress &gate = io->gateAddress;
                uint8_t pick = input.Byte();
                gate.station = 'A' + (shape & 3);
                gate.memoryType = static_cast<int32_t>(static_cast<uint32_t>(gate.memoryType) % 21);
                gate.address &= 0xFFF;
                gate.bit = (pick & 0x80) ? (pick & 0xF) : -1;
                gate.width = kWidths[(pick >> 4) & 3];
                io->gateType = pick % 7;
                io->count = (pick & 0x08) ? 1 : static_cast<int32_t>(input.Byte() % 64);
            }
            current = io;
            break;
        }
        default:
            break;
        }

        auto *request = reinterpret_cast<DriverRequest *>(s.request.body);
        request->context = (shape & 0x80) ? nullptr : context;
        request->command = command;
        request->instance = (shape & 0x08) ? 0 : static_cast<int32_t>(input.Byte());
        request->reserved4 = 0;
        request->params = (shape & 0x04) ? nullptr : s.record.body;

        static uint8_t recordBefore[sizeof s.record.body];
        static uint8_t contextBefore[sizeof s.context.body];
        static uint8_t storageBefore[sizeof s.storage.body];
        std::memcpy(recordBefore, s.record.body, sizeof recordBefore);
        std::memcpy(contextBefore, s.context.body, sizeof contextBefore);
        std::memcpy(storageBefore, s.storage.body, sizeof storageBefore);
        DriverRequest requestBefore = *request;
        IoRequest ioBefore;
        std::memcpy(&ioBefore, s.record.body, sizeof ioBefore);

        bool dispatched = !ended && command >= 1 && command <= 16;
        reachedHere[dispatched ? command : 0] = true;
        int32_t result = QorMain(request);

        if (std::memcmp(&requestBefore, request, sizeof requestBefore) != 0) {
            Violation("the request record changed", command);
        }
        if (!s.context.Intact() || !s.record.Intact() || !s.text.Intact() || !s.storage.Intact() ||
            !s.request.Intact()) {
            Violation("a write outside the records", command);
        }
        if (ended) {
            if (result != 0 || std::memcmp(recordBefore, s.record.body, sizeof recordBefore) ||
                std::memcmp(contextBefore, s.context.body, sizeof contextBefore) ||
                std::memcmp(storageBefore, s.storage.body, sizeof storageBefore)) {
                Violation("a call after EndQor had an effect", command);
            }
            continue;
        }
        if (result < 0 || result > 2) {
            Violation("a result other than 0, 1 or 2", command);
        }
        if (command < 1 || command > 16 || command == 8 || command == 9 || command == 16) {
            if (result != 2) {
                Violation("a code without a handler did not give 2", command);
            }
        }
        // Records the driver only reads come back as they were; parsers
        // write only the gate address, GetQorInfo fills its record.
        bool writesRecord = command == QOR_SINGLE_ADDRESS_PARSER ||
                            command == QOR_BLOCK_ADDRESS_PARSER || command == QOR_GET_INFO;
        if (request->params != nullptr && !writesRecord &&
            std::memcmp(recordBefore, s.record.body, sizeof recordBefore) != 0) {
            Violation("a read-only record changed", command);
        }
        if (writesRecord && command != QOR_GET_INFO &&
            std::memcmp(recordBefore, s.record.body, offsetof(ParseRequest, gateAddress)) != 0) {
            Violation("a parser changed more than the gate address", command);
        }
        // The storage changes only where a read may store.
        bool read = command == QOR_SINGLE_READ || command == QOR_BLOCK_READ;
        size_t reach = read ? StorageReach(ioBefore, command, sizeof s.storage.body) : 0;
        for (size_t i = reach; i < sizeof s.storage.body; ++i) {
            if (s.storage.body[i] != storageBefore[i]) {
                Violation("a write to storage beyond the requested cells", command);
            }
        }
        if (dispatched && result == 0) {
            succeededHere[command] = true;
        }
        if (command == QOR_END) {
            ended = true;
        }
    }
    testing_support::ResetLine();
    for (int code = 0; code < kCodes; ++code) {
        reached[code] += reachedHere[code] ? 1 : 0;
        succeeded[code] += succeededHere[code] ? 1 : 0;
    }
    return 0;
}
