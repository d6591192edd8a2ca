// Command line of htpoll: what the user typed, checked and converted into the
// values the driver's records carry. Nothing here touches the driver, the
// serial line or the file system, so every rule can be tested in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace htpoll {

enum class Format { Text, Csv, Json };

// What the values of a gate are: one bit, one 16-bit word, one 32-bit word.
enum class Kind { Bit, Word, Dword };

// The host data type code the driver's parsers expect for each kind.
constexpr int32_t kGateTypeBit = 6;
constexpr int32_t kGateTypeWord = 0;
constexpr int32_t kGateTypeDword = 4;

int32_t GateTypeFor(Kind kind);

// The kind a gate's memory type letters (characters 2 and 3) stand for:
// B*, DF and DN hold bits, W* and TC words, L* double words. Letters the
// driver does not know count as words; the driver refuses such a gate anyway.
Kind KindFromGate(const std::string &gate);

// The driver's port name field holds 11 characters and a terminator.
constexpr size_t kMaxDriverPortName = 11;

struct Options {
    bool help = false;
    bool version = false;
    int verbosity = 0;  // 0: level 32 only, 1: also 8, 2: also 0
    bool quiet = false; // -q: values and failure lines only

    std::string port;       // as typed; empty: start the simulator
    std::string driverPort; // the name handed to the driver

    // Line settings; unset ones take the driver's defaults from GetQorInfo.
    std::optional<uint16_t> baudRate;
    std::optional<uint16_t> dataBits;
    std::optional<uint16_t> stopBits; // driver codes 0, 1, 2
    std::optional<uint16_t> parity;   // driver codes 0 to 4

    int32_t timeoutUnits = 100; // reply time-out in 10 ms units
    uint32_t instance = 0;
    std::optional<int32_t> count; // block when set
    std::optional<Kind> type;     // -T
    bool loop = false;
    uint32_t periodMs = 1000;
    std::optional<uint64_t> polls; // -n
    std::string intFile;
    Format format = Format::Text;
    std::optional<int32_t> warmStation;
    bool reoccupy = false; // polling: WarmStart a station that lost its occupation
    std::string libPath;

    bool force = false;        // write even where the driver ignores characters of the gate
    bool signedValues = false; // words and double words shown as signed numbers
    std::optional<std::string> decodePath;  // --decode FILE, "-" for standard input
    std::optional<std::string> explainGate; // --explain GATE

    // --serve [HOST:]PORT: the console page, polling as -l does.
    std::optional<std::string> serve;
    bool allowWrites = false; // the page may write controller memory
    std::string tokenFile;    // the console's token, read from this file
    // --allow-host NAME: a host name (besides the address) by which the
    // console may be reached, as a scraper names it.
    std::vector<std::string> allowHosts;

    // --watch FILE: follow a live trace; the port is never opened.
    std::optional<std::string> watchPath;
    bool fromStart = false; // --from-start: the trace from its beginning

    // The read planner: --plan prints the plan and exits, --no-plan reads
    // each gate with its own transaction, --bits-from-words serves BX, BY,
    // BL and BM gates from the words over the same cells.
    bool showPlan = false;
    bool noPlan = false;
    bool bitsFromWords = false;

    std::string gate;               // the first (or only) gate
    std::vector<std::string> gates; // every gate, read in turn each poll
    std::vector<int64_t> values;    // already range-checked for the gate's kind

    bool IsBlock() const { return count.has_value(); }
    bool IsWrite() const { return !values.empty(); }
    // Kind of the values: -T when given for a single gate, else the letters.
    Kind ValueKind() const;
    int32_t ElementCount() const { return count.value_or(1); }
};

struct ParseResult {
    bool ok = false;
    std::string error; // one line, without the program name
};

// Parses argv[1..argc-1]. On failure `error` says what is wrong; the caller
// exits with status 2.
ParseResult ParseCommandLine(int argc, const char *const *argv, Options &options);

// Maps what a user types for a device (/dev/ttyUSB0, ttyUSB0, /dev/pts/12) to
// the name the driver opens: the driver prefixes /dev/ to a name that does
// not start with "/", so that prefix is dropped. Returns false when the
// result is empty or longer than the driver's field.
bool DriverPortName(const std::string &typed, std::string &name);

// Strict decimal number: digits only, no sign, no blanks, within [low, high].
bool ParseUnsigned(const std::string &text, uint64_t low, uint64_t high, uint64_t &value);

// A number as the user types a value to write: optional sign, then decimal
// digits or 0x and hex digits, at most `maxDigits` of them after the sign
// and prefix, its magnitude at most `maxMagnitude`. The callers check the
// range of the kind of value themselves, each with its own message.
bool ParseSignedNumber(const std::string &text, size_t maxDigits, int64_t maxMagnitude,
                       int64_t &value);

std::string UsageText();

} // namespace htpoll
