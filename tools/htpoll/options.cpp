/*
 * Turns argv into Options and checks them. ParseCommandLine runs a Parser that walks the arguments
 * once. Short and Long read flags and options, hand their values to Apply and ApplyLong, and
 * collect everything else as positional text. Finish then checks which options may go together and
 * splits the positional text into gates and values. Each value is range-checked against the kind
 * that ValueKind derives from the gate or from -T. The free functions map memory types to kinds,
 * trim port names and parse numbers, and UsageText holds the help that main prints.
 */
#include "options.h"

#include "console/address.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

namespace htpoll {

// Kind::Word, and any value outside the three cases, end in kGateTypeWord.
int32_t GateTypeFor(Kind kind) {
    switch (kind) {
    case Kind::Bit:
        return kGateTypeBit;
    case Kind::Dword:
        return kGateTypeDword;
    case Kind::Word:
        break;
    }
    return kGateTypeWord;
}

Kind KindFromGate(const std::string &gate) {
    // Character 0 is the station, and characters 1 and 2 are the memory type. A gate shorter than
    // three characters is treated as a word.
    if (gate.size() < 3) {
        return Kind::Word;
    }
    char first = static_cast<char>(std::toupper(static_cast<unsigned char>(gate[1])));
    char second = static_cast<char>(std::toupper(static_cast<unsigned char>(gate[2])));
    // ABR00200, ADF00010 and ADN00010 give Bit. ALR00020 gives Dword. AWR00010 and ATC00001 give
    // Word, and so does a D type other than DF or DN.
    if (first == 'B' || (first == 'D' && (second == 'F' || second == 'N'))) {
        return Kind::Bit;
    }
    if (first == 'L') {
        return Kind::Dword;
    }
    return Kind::Word;
}

Kind Options::ValueKind() const {
    // A block's values follow the memory's width, whatever type the host
    // declares; a single gate's follow the declared type.
    if (!IsBlock() && type.has_value()) {
        return *type;
    }
    return KindFromGate(gate);
}

bool DriverPortName(const std::string &typed, std::string &name) {
    static const std::string kDev = "/dev/";
    // Strips one leading /dev/: "/dev/ttyUSB0" becomes "ttyUSB0" and "/dev/pts/3" becomes "pts/3".
    // name is written even when the check fails, and "/dev/" alone leaves it empty and fails.
    name = typed.compare(0, kDev.size(), kDev) == 0 ? typed.substr(kDev.size()) : typed;
    return !name.empty() && name.size() <= kMaxDriverPortName;
}

bool ParseUnsigned(const std::string &text, uint64_t low, uint64_t high, uint64_t &value) {
    // Digits only: no sign, no blanks and no hex. Twenty characters is the length of the largest
    // 64-bit value, so longer text fails at once.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Makes sure result x 10 + digit stays within the 64-bit maximum before it is computed.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    // value is written only on success, so callers keep their previous value on any failure.
    if (result < low || result > high) {
        return false;
    }
    value = result;
    return true;
}

// Accepts an optional sign and an optional 0x or 0X prefix. maxDigits counts the digits after
// them, and maxMagnitude bounds the absolute value.
bool ParseSignedNumber(const std::string &text, size_t maxDigits, int64_t maxMagnitude,
                       int64_t &value) {
    size_t pos = 0;
    bool negative = false;
    // A sign is taken once, so "--5" fails later at its second '-'.
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int base = 10;
    // The prefix needs at least one digit after it. "0x" alone stays decimal and fails at 'x',
    // while "-0x10" gives -16.
    if (text.size() - pos > 2 && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // Empty text, a lone sign or too many digits fail here.
    if (pos >= text.size() || text.size() - pos > maxDigits) {
        return false;
    }
    int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        int c = static_cast<unsigned char>(text[pos]);
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            // isxdigit has already left only a-f and A-F here, and tolower maps them to 10 to 15.
            digit = std::tolower(c) - 'a' + 10;
        } else {
            return false;
        }
        // Checked before the step, so that no number of digits overflows.
        if (magnitude > (maxMagnitude - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    // magnitude never exceeds maxMagnitude, so the negation cannot overflow.
    value = negative ? -magnitude : magnitude;
    return true;
}

namespace {

// A value to write from the command line.
bool ParseValue(const std::string &text, int64_t &value) {
    // Up to 16 digits and a magnitude of 2^40, above every range of RangeFor, which narrows the
    // value by kind afterwards.
    return ParseSignedNumber(text, 16, int64_t{1} << 40, value);
}

// Inclusive bounds, and the text that Finish appends to its out-of-range error.
struct ValueRange {
    int64_t low;
    int64_t high;
    const char *what;
};

// A double word accepts both the signed and the unsigned reading of 32 bits, from INT32_MIN to
// UINT32_MAX. A word likewise takes -32768 to 65535.
ValueRange RangeFor(Kind kind) {
    switch (kind) {
    case Kind::Bit:
        return {0, 1, "a bit takes 0 or 1"};
    case Kind::Dword:
        return {std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max(),
                "a double word takes -2147483648 to 4294967295"};
    case Kind::Word:
        break;
    }
    return {-32768, 65535, "a word takes -32768 to 65535"};
}

// A gate begins with its station character: a letter or "*". Values begin
// with a digit or a sign.
// A DNS name as a Host header carries it: labels of letters, digits and '-'
// between dots.
bool ValidHostName(const std::string &name) {
    // Accepts at most 253 letters, digits, '-' and '.', with no dot at either end and no empty
    // label between two dots. "plant.local" passes and "plant..local" fails.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') {
        return false;
    }
    for (char c : name) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.') {
            return false;
        }
    }
    return name.find("..") == std::string::npos;
}

bool LooksLikeGate(const std::string &text) {
    // Only the first character decides. A letter or '*' makes a gate, so "AWR00010" is a gate,
    // while "0x10", "-5" and "12" are values.
    return !text.empty() &&
           (std::isalpha(static_cast<unsigned char>(text[0])) != 0 || text[0] == '*');
}

// Walks argv the way getopt does: "-b9600" and "-b 9600" alike, flags grouped
// as in "-lvv", "--name=value" and "--name value", "--" ending the options.
// A dash followed by a digit is a negative value, never an option.
class Parser {
public:
    // Keeps a reference to options, which receives the results and must outlive the parser.
    Parser(int argc, const char *const *argv, Options &options)
        : argc_(argc), argv_(argv), options_(options) {}

    ParseResult Run() {
        std::vector<std::string> positional;
        bool optionsEnded = false;
        // index_ is a member so that TakeValue can consume the following argument, and the loop
        // then skips it.
        for (index_ = 1; index_ < argc_; ++index_) {
            std::string arg = argv_[index_];
            // Anything after "--", a lone "-", text without a leading dash, and a dash followed by
            // a digit such as "-5" all go to the positional list.
            if (optionsEnded || arg.size() < 2 || arg[0] != '-' ||
                std::isdigit(static_cast<unsigned char>(arg[1]))) {
                positional.push_back(arg);
                continue;
            }
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            // A second dash selects the long form. On failure the handler has already put its
            // message in error_.
            bool ok = arg[1] == '-' ? Long(arg) : Short(arg);
            if (!ok) {
                return Fail(error_);
            }
            // Help or version ends parsing at once. Later arguments, even malformed ones, are not
            // looked at, and Finish is skipped.
            if (options_.help || options_.version) {
                return {true, ""};
            }
        }
        return Finish(positional);
    }

private:
    ParseResult Fail(const std::string &message) { return {false, message}; }

    // Stores the message for Run and returns false, so handlers can end with return Error(...).
    bool Error(const std::string &message) {
        error_ = message;
        return false;
    }

    // The value of an option: the rest of its argument or the next argument.
    bool TakeValue(const std::string &option, const std::string &attached, bool hasAttached,
                   std::string &value) {
        if (hasAttached) {
            value = attached;
            return true;
        }
        // No argument is left to take. Otherwise the next argument is taken as it stands, so "-p
        // -l" names the port "-l".
        if (index_ + 1 >= argc_) {
            return Error("option " + option + " needs a value");
        }
        value = argv_[++index_];
        return true;
    }

    bool Short(const std::string &arg) {
        // The letters of a group are handled left to right. Flags continue, -h returns at once,
        // and a letter that takes a value swallows the rest of the argument, so "-lvb9600" sets
        // loop, one verbosity step and speed 9600.
        for (size_t i = 1; i < arg.size(); ++i) {
            char letter = arg[i];
            std::string option = std::string("-") + letter;
            switch (letter) {
            case 'h':
                options_.help = true;
                return true;
            case 'l':
                options_.loop = true;
                continue;
            case 'v':
                // Capped at 2: -vvv acts as -vv.
                if (options_.verbosity < 2) {
                    ++options_.verbosity;
                }
                continue;
            case 'q':
                options_.quiet = true;
                continue;
            case 'p':
            case 'b':
            case 'd':
            case 's':
            case 'P':
            case 't':
            case 'i':
            case 'c':
            case 'T':
            case 'r':
            case 'n': {
                std::string value;
                bool attached = i + 1 < arg.size();
                if (!TakeValue(option, attached ? arg.substr(i + 1) : "", attached, value)) {
                    return false;
                }
                // Apply's result ends the group, so nothing after a value-taking letter is read as
                // a flag.
                return Apply(letter, option, value);
            }
            default:
                return Error("unknown option " + option);
            }
        }
        return true;
    }

    bool Long(const std::string &arg) {
        // Names must match in full. "--name=" gives an attached empty value, which is not the same
        // as no value.
        size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        bool attached = equals != std::string::npos;
        std::string attachedValue = attached ? arg.substr(equals + 1) : "";
        // Flags refuse an attached value: "--force=1" is an error, not a way to turn the flag on.
        if (name == "--force" || name == "--signed") {
            if (attached) {
                return Error("option " + name + " takes no value");
            }
            (name == "--force" ? options_.force : options_.signedValues) = true;
            return true;
        }
        static const std::pair<const char *, bool Options::*> kPlanFlags[] = {
            {"--plan", &Options::showPlan},
            {"--no-plan", &Options::noPlan},
            {"--bits-from-words", &Options::bitsFromWords}};
        for (const auto &flag : kPlanFlags) {
            if (name == flag.first) {
                if (attached) {
                    return Error("option " + name + " takes no value");
                }
                options_.*flag.second = true;
                return true;
            }
        }
        static const std::pair<const char *, bool Options::*> kSwitches[] = {
            {"--allow-writes", &Options::allowWrites},
            {"--reoccupy", &Options::reoccupy},
            {"--from-start", &Options::fromStart}};
        for (const auto &flag : kSwitches) {
            if (name == flag.first) {
                if (attached) {
                    return Error("option " + name + " takes no value");
                }
                options_.*flag.second = true;
                return true;
            }
        }
        if (name == "--help" || name == "--version") {
            if (attached) {
                return Error("option " + name + " takes no value");
            }
            (name == "--help" ? options_.help : options_.version) = true;
            return true;
        }
        // These take a value, attached or in the next argument, and ApplyLong then checks it.
        static const char *const kWithValue[] = {
            "--int",   "--format",     "--warm-start", "--lib",   "--decode",
            "--serve", "--token-file", "--explain",    "--watch", "--allow-host"};
        for (const char *known : kWithValue) {
            if (name == known) {
                std::string value;
                if (!TakeValue(name, attachedValue, attached, value)) {
                    return false;
                }
                return ApplyLong(name, value);
            }
        }
        return Error("unknown option " + name);
    }

    // Wraps ParseUnsigned with a message naming the option and its range, for example "option -d
    // takes a number from 5 to 8, not '9'".
    bool Number(const std::string &option, const std::string &value, uint64_t low, uint64_t high,
                uint64_t &result) {
        if (!ParseUnsigned(value, low, high, result)) {
            return Error("option " + option + " takes a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not '" + value + "'");
        }
        return true;
    }

    bool Apply(char letter, const std::string &option, const std::string &value) {
        uint64_t number = 0;
        switch (letter) {
        case 'p':
            // The typed port is stored before the checks. The driver's name, without /dev/, goes
            // to driverPort.
            options_.port = value;
            if (value.empty()) {
                return Error("option -p needs a port name, e.g. -p ttyUSB0 (leave -p out to "
                             "use the simulator)");
            }
            if (!DriverPortName(value, options_.driverPort)) {
                return Error("port '" + value + "' does not fit the driver's " +
                             std::to_string(kMaxDriverPortName) +
                             " characters (it opens names without /dev/ under /dev/)");
            }
            return true;
        case 'b': {
            uint64_t speed = 0;
            // Parsed without an upper bound first, so that a large speed such as 115200 gets the
            // specific 16-bit message rather than the generic one.
            if (!ParseUnsigned(value, 1, std::numeric_limits<uint64_t>::max(), speed)) {
                return Error("option -b takes a speed in bits per second, not '" + value + "'");
            }
            if (speed > 65535) {
                return Error("speed " + value +
                             " does not fit the driver's 16-bit line setting (at most 65535)");
            }
            options_.baudRate = static_cast<uint16_t>(speed);
            return true;
        }
        case 'd':
            if (!Number(option, value, 5, 8, number)) {
                return false;
            }
            // 5 to 8 data bits, stored as the number itself.
            options_.dataBits = static_cast<uint16_t>(number);
            return true;
        case 's':
            // Stop bits are stored as codes: 0 for 1, 1 for 1.5 and 2 for 2.
            if (value == "1") {
                options_.stopBits = 0;
            } else if (value == "1.5") {
                options_.stopBits = 1;
            } else if (value == "2") {
                options_.stopBits = 2;
            } else {
                return Error("option -s takes 1, 1.5 or 2 stop bits, not '" + value + "'");
            }
            return true;
        case 'P': {
            static const char *const kParities[] = {"none", "odd", "even", "mark", "space"};
            // The parity code is the index in kParities: none 0, odd 1, even 2, mark 3, space 4.
            for (uint16_t code = 0; code < 5; ++code) {
                if (value == kParities[code]) {
                    options_.parity = code;
                    return true;
                }
            }
            return Error("option -P takes none, odd, even, mark or space, not '" + value + "'");
        }
        case 't':
            // Ten minutes is far beyond any sensible reply time and keeps the
            // driver's millisecond arithmetic well inside 32 bits.
            if (!Number(option, value, 1, 600000, number)) {
                return false;
            }
            // Milliseconds become the driver's 10 ms units, rounded up: 1 ms gives 1, 1000 gives
            // 100, 1005 gives 101.
            options_.timeoutUnits = static_cast<int32_t>((number + 9) / 10);
            return true;
        case 'i':
            if (!Number(option, value, 0, std::numeric_limits<uint32_t>::max(), number)) {
                return false;
            }
            options_.instance = static_cast<uint32_t>(number);
            return true;
        case 'c':
            // 1 to 65535 elements, the same cap Finish puts on a count implied by several values.
            if (!Number(option, value, 1, 65535, number)) {
                return false;
            }
            options_.count = static_cast<int32_t>(number);
            return true;
        case 'T':
            // -T is only the declared host type. ValueKind uses it for a single gate, but not for
            // a block.
            if (value == "bit") {
                options_.type = Kind::Bit;
            } else if (value == "word") {
                options_.type = Kind::Word;
            } else if (value == "dword") {
                options_.type = Kind::Dword;
            } else {
                return Error("option -T takes bit, word or dword, not '" + value + "'");
            }
            return true;
        case 'r':
            // At most 86400000 ms, one day. periodGiven_ lets Finish refuse -r without polling.
            if (!Number(option, value, 0, 86400000, number)) {
                return false;
            }
            options_.periodMs = static_cast<uint32_t>(number);
            periodGiven_ = true;
            return true;
        case 'n':
            // polls is only assigned here, and Finish treats its presence as -l.
            if (!Number(option, value, 1, std::numeric_limits<uint32_t>::max(), number)) {
                return false;
            }
            options_.polls = number;
            return true;
        default:
            return Error("unknown option " + option);
        }
    }

    // An option given twice keeps its last value, except --allow-host, which collects every name.
    bool ApplyLong(const std::string &name, const std::string &value) {
        if (name == "--int") {
            if (value.empty()) {
                return Error("option --int needs a file name");
            }
            // Only the name is stored; nothing here opens the file.
            options_.intFile = value;
        } else if (name == "--format") {
            if (value == "text") {
                options_.format = Format::Text;
            } else if (value == "csv") {
                options_.format = Format::Csv;
            } else if (value == "json") {
                options_.format = Format::Json;
            } else {
                return Error("option --format takes text, csv or json, not '" + value + "'");
            }
        } else if (name == "--warm-start") {
            // Exactly one character, such as A, which is kept as its unsigned code.
            if (value.size() != 1) {
                return Error("option --warm-start takes one station character, not '" + value +
                             "'");
            }
            options_.warmStation = static_cast<unsigned char>(value[0]);
        } else if (name == "--decode") {
            if (value.empty()) {
                return Error("option --decode needs a file name, or - for standard input");
            }
            options_.decodePath = value;
        } else if (name == "--serve") {
            console::ServeAddress address;
            std::string error;
            // The address is parsed only to refuse a bad one, and options keep the text as typed.
            if (!console::ParseServeAddress(value, address, error)) {
                return Error("option --serve: " + error);
            }
            options_.serve = value;
        } else if (name == "--watch") {
            if (value.empty()) {
                return Error("option --watch needs a trace file");
            }
            options_.watchPath = value;
        } else if (name == "--allow-host") {
            if (!ValidHostName(value)) {
                return Error("option --allow-host takes a host name (letters, digits, '-' and "
                             "'.'), not '" +
                             value + "'");
            }
            options_.allowHosts.push_back(value);
        } else if (name == "--token-file") {
            if (value.empty()) {
                return Error("option --token-file needs a file name");
            }
            options_.tokenFile = value;
        } else if (name == "--explain") {
            if (value.empty()) {
                return Error("option --explain needs a GATE");
            }
            options_.explainGate = value;
        } else if (name == "--lib") {
            if (value.empty()) {
                return Error("option --lib needs a path");
            }
            options_.libPath = value;
        }
        return true;
    }

    ParseResult Finish(const std::vector<std::string> &positional) {
        // The checks run in this order, and the order matters. --watch returns before -n or
        // --serve turn on loop, and loop is set before -r and --reoccupy are checked, so "-n 3 -r
        // 500" passes.
        if (options_.fromStart && !options_.watchPath) {
            return Fail("option --from-start needs --watch");
        }
        // --allow-host only has an effect together with --serve.
        if (!options_.allowHosts.empty() && !options_.serve) {
            return Fail("option --allow-host needs --serve");
        }
        if (options_.watchPath.has_value()) {
            // Only the trace: the port is the host's.
            if (!positional.empty() || !options_.port.empty() || options_.decodePath ||
                options_.explainGate || options_.polls || options_.allowWrites ||
                options_.warmStation || options_.loop) {
                return Fail("--watch reads a trace and takes no GATE, -p, -l, -n, --decode, "
                            "--explain, --warm-start or --allow-writes");
            }
            return {true, ""};
        }
        if (options_.polls.has_value() || options_.serve.has_value()) {
            options_.loop = true; // the console polls as -l does
        }
        if (periodGiven_ && !options_.loop) {
            return Fail("option -r needs -l or -n");
        }
        if (options_.reoccupy && !options_.loop) {
            return Fail("option --reoccupy needs -l, -n or --serve");
        }
        // -q and -v are each accepted on their own, so their clash can only be found here.
        if (options_.quiet && options_.verbosity > 0) {
            return Fail("options -q and -v exclude each other");
        }
        if ((options_.allowWrites || !options_.tokenFile.empty()) && !options_.serve) {
            return Fail("options --allow-writes and --token-file need --serve");
        }
        if (options_.showPlan && options_.noPlan) {
            return Fail("options --plan and --no-plan exclude each other");
        }
        if (options_.bitsFromWords && options_.noPlan) {
            return Fail("--bits-from-words is a way of the plan and takes no --no-plan");
        }
        // --plan also needs GATEs: with none given it fails here.
        if (options_.showPlan && (options_.serve.has_value() || options_.decodePath.has_value() ||
                                  options_.explainGate.has_value() || positional.empty())) {
            return Fail("--plan plans the reads of the GATEs given; no --serve, --decode or "
                        "--explain");
        }
        if (options_.serve.has_value()) {
            if (options_.decodePath.has_value()) {
                return Fail("--serve polls gates and takes no --decode");
            }
            if (positional.empty()) {
                // Gates may also come from the page alone.
                return {true, ""};
            }
        }
        // --decode takes its input from the option alone.
        if (options_.decodePath.has_value()) {
            if (!positional.empty()) {
                return Fail("--decode reads a trace and takes no GATE");
            }
            return {true, ""};
        }
        // --explain reads its gate from the option, so any positional text is refused.
        if (options_.explainGate.has_value()) {
            if (!positional.empty() || options_.loop || options_.warmStation.has_value()) {
                return Fail("--explain GATE takes no other GATE, -l, -n or --warm-start");
            }
            return {true, ""};
        }
        if (positional.empty()) {
            if (!options_.warmStation.has_value()) {
                return Fail("no GATE given");
            }
            // Checked after -n has set loop, so -n counts as -l here. Without GATE, only a bare
            // --warm-start remains allowed.
            if (options_.loop || options_.count || options_.type) {
                return Fail("options -c, -T, -l and -n need a GATE");
            }
            return {true, ""};
        }
        // Gates first (they begin with the station character, never with a
        // digit or a sign), then the values to write to a single gate.
        size_t firstValue = 0;
        // Gates are the leading run of gate-like arguments; the first argument that looks like a
        // value ends the run.
        while (firstValue < positional.size() && LooksLikeGate(positional[firstValue])) {
            options_.gates.push_back(positional[firstValue++]);
        }
        // When even the first positional looks like a value, it is still taken as the gate, so
        // "htpoll 12 5" has gate "12" and value "5".
        if (options_.gates.empty()) {
            options_.gates.push_back(positional[0]);
            firstValue = 1;
        }
        options_.gate = options_.gates[0];
        // Under --serve, values come from the page, so trailing values are refused.
        if (options_.serve.has_value() && firstValue < positional.size()) {
            return Fail("--serve reads its gates; values are written from the page");
        }
        // Several gates followed by values give the values no single target.
        if (options_.gates.size() > 1 && firstValue < positional.size()) {
            return Fail("values are written to one GATE at a time, not to " +
                        std::to_string(options_.gates.size()));
        }
        // The planner reads single gates, so a block count or values make --plan fail, even with
        // one gate.
        if (options_.showPlan && (firstValue < positional.size() || options_.count)) {
            return Fail("--plan plans reads of single gates: no -c and no VALUEs");
        }
        // The values are everything after the gates, kept in their order.
        std::vector<std::string> valueTexts(positional.begin() + static_cast<long>(firstValue),
                                            positional.end());
        size_t valueCount = valueTexts.size();
        // Two or more values without -c make a block of that many elements, while one value keeps
        // a single-gate write.
        if (valueCount > 1 && !options_.count.has_value()) {
            // Several values write consecutive elements: a block.
            if (valueCount > 65535) {
                // 65535 matches the largest count -c accepts.
                return Fail("too many values");
            }
            options_.count = static_cast<int32_t>(valueCount);
        }
        // The number of values has to equal ElementCount(), so -c 4 with two values is refused.
        if (valueCount > 0 && static_cast<size_t>(options_.ElementCount()) != valueCount) {
            return Fail("-c " + std::to_string(options_.ElementCount()) + " but " +
                        std::to_string(valueCount) + (valueCount == 1 ? " value" : " values") +
                        " given");
        }
        // The range follows ValueKind(). "AWR00010 70000" fails as a word and "ABR00200 2" as a
        // bit, while 70000 passes for a single gate declared with -T dword.
        ValueRange range = RangeFor(options_.ValueKind());
        for (const std::string &text : valueTexts) {
            int64_t value = 0;
            if (!ParseValue(text, value)) {
                return Fail("value '" + text + "' is not a decimal or 0x hex number");
            }
            if (value < range.low || value > range.high) {
                return Fail("value " + text + " out of range for " + options_.gate + ": " +
                            range.what);
            }
            // One parsed value per element, in the order given.
            options_.values.push_back(value);
        }
        return {true, ""};
    }

    int argc_;
    const char *const *argv_;
    Options &options_;
    int index_ = 1;
    std::string error_;
    // Records that -r was given, for Finish's check, since periodMs alone does not show it.
    bool periodGiven_ = false;
};

} // namespace

ParseResult ParseCommandLine(int argc, const char *const *argv, Options &options) {
    // options may be partly filled when the result is a failure.
    return Parser(argc, argv, options).Run();
}

std::string UsageText() {
    // main prints this text as it is for -h and --help. Ranges it states, such as -b 1 to 65535
    // and -t 1 to 600000, are the ones Apply checks.
    return R"(Usage: htpoll [options] GATE [VALUE...]
       htpoll [options] GATE GATE... (read several gates in turn)
       htpoll [options] --warm-start STATION [GATE [VALUE...]]
       htpoll [--int FILE] [-i N] [-T TYPE] [-c COUNT] --explain GATE
       htpoll --decode FILE|-
       htpoll --watch FILE [--from-start] [-r MS] [--serve [HOST:]PORT]

Reads or writes controller memory through the H-series driver libqorht.so,
loading it and calling QorMain exactly as a SCADA host does. Without VALUEs
the gates are read and each value printed with its address, in decimal and
hex; with VALUEs they are written to the one GATE. GATE is the driver's
8-character gate address: station letter, memory type (BX BY BR BL BM BT WX
WY WR WL WM TC DF DN LX LY LR LL LM) and address, for example AWR00010.
Addresses are hexadecimal (AWR00100 is word 0x100, 256), except for BT and
TC (decimal) and the bit number of BX, BY, DF and DN (two decimal digits).
Values are printed under the gate the driver parsed, in its canonical form
(AWR0X010 is AWR00010). Where the driver ignores characters of the address
(AWR0001G is word 1) a read warns and a write is refused unless --force.

Serial line (defaults from the driver: 19200 baud, 7 data bits, even parity,
1 stop bit):
  -p PORT         device, e.g. /dev/ttyUSB0, ttyUSB0 or /dev/pts/3; at most 11
                  characters once /dev/ is dropped. Without -p, htpoll starts
                  the simulator htsim on a pseudo-terminal with the stations of
                  the INT file and stops it again at exit. On Windows the port
                  is named as the host names it (COM3, COM12) and -p is needed
  -b BAUD         line speed, 1 to 65535 bits per second
  -d BITS         data bits, 5 to 8
  -s STOP         stop bits: 1, 1.5 or 2
  -P PARITY       none, odd, even, mark or space
  -t MS           reply time-out in milliseconds (default 1000), 1 to 600000;
                  the driver counts in 10 ms steps, rounded up

Driver instance:
  -i INSTANCE     instance number (default 0); picks the INT file QORHT<nn>.INT,
                  QORHT<n>.INT or QORHT.INT in the working directory
  --int FILE      use FILE as the INT file (copied into a private working
                  directory as QORHT.INT); a regular file of at most 1 MiB
  --lib PATH      the driver library (default: found next to htpoll)
  --warm-start S  occupy station S anew (WarmStart) before reading or writing;
                  with no GATE only the WarmStart is done
  --reoccupy      when polling, occupy a station anew (WarmStart) after it
                  lost its occupation (a restart), at most 3 times in 10
                  minutes; this forces any other master off the station

Gates:
  -c COUNT        read or write a block of COUNT elements (block parser);
                  several VALUEs imply a block of that many
  -T TYPE         host data type of a single gate: bit, word or dword
                  (default from the memory type: B*, DF, DN bit; W*, TC word;
                  L* dword)
  --force         write even where the driver ignores characters of the gate
  --signed        show words and double words as signed numbers

Polling and output:
  -l              poll repeatedly until Ctrl-C; every GATE once per poll
  -r MS           pause between the starts of two polls (default 1000)
  -n N            poll exactly N times (implies -l)
  --format F      text (default), csv or json (one JSON object per line); csv
                  and json carry the time, the milliseconds and the failure
                  of each transaction
  -v              also show the driver's progress messages (level 8); -vv also
                  its diagnostics (level 0). Failures (level 32) always show
  -q              quiet: only the values and the one failure line of each
                  failed transaction; no statistics, notes or driver messages
  --explain GATE  show what the driver's parser made of GATE (memory type,
                  width, address in hex and decimal, bit, station with loop,
                  unit and office from the INT file) and exit; opens no port
  --decode FILE   decode a QORHT_TRACE file or an htsim --trace log, one line
                  per frame ("-": standard input), and exit
  --watch FILE    follow a live QORHT_TRACE as tail -F does (through its
                  rotation and truncation), never opening the port; print the
                  line's health per port and station in one line every -r MS,
                  or with --serve show it read-only and serve /metrics
  --from-start    with --watch: read the trace from its beginning, not its end

Console (a live page of the gates and the line in a browser):
  --serve [HOST:]PORT  poll as -l does and serve the page at HOST (default
                  127.0.0.1; a port of 0 takes a free one, printed at start).
                  Gates may be added, removed and explained on the page
  --allow-writes  let the page write controller memory (off by default);
                  every write is logged on standard error
  --token-file F  the token every request must carry (open the page once as
                  /?token=T: a cookie keeps it); on an address other than
                  loopback a token is required and, without this option, made
                  up and printed once; GET /metrics (Prometheus) takes it as
                  Authorization: Bearer T
  --allow-host NAME  also answer to the host name NAME (with the port), as a
                  scraper names this machine

Read planner (reads of several single gates: one-shot, -l, -n, --serve):
  Gates of one station and memory type are read together with BlockRead
  (at most 120 words, 60 double words or 240 bits a block) wherever reading
  the cells between them costs less line time than a read of its own; the
  costs come from the line's character time and the measured fixed time of
  a transaction. Each gate keeps its own output line, in the order given.
  A block the controller refuses with a response code is read again in
  halves, down to single gates; a refused gate is then read on its own.
  Writes are never merged.
  --plan          print the plan (each read with its gates and filler cells,
                  the estimated cycle time against one read per gate) and
                  exit without opening the line
  --no-plan       one transaction per gate, in the order given
  --bits-from-words  serve BX, BY, BL and BM gates from the word block of WX,
                  WY, WL and WM over the same cells (off by default). This
                  rests on bit address = word x 16 + bit, bit 0 the least
                  significant: the simulator's model, not something the
                  line protocol guarantees

  -h, --help      this text
  --version       the version of htpoll

A failed transaction ends with one line that says what happened: no answer,
a NAK with its code, a response code, a checksum or length error, a station
that lost its occupation (use --warm-start, or --reoccupy), or the port
gone. In a polling loop a port whose device node disappears or is replaced
is reported as
"port gone" until the node is back; htpoll then reopens it (ReOpenCom).
At exit htpoll reports transactions, successes, failures by kind, attempts
beyond the first and the minimum, median, 95th percentile and maximum time
(stderr in text and csv format, a last JSON line in json format). When the
attempts beyond the first exceed 5 % of the transactions, a last line warns
that the line is noisy. A failure whose replies were refused for a bad
checksum or framing, in any attempt, says so with a hint at line speed,
parity, wiring and termination.

Worst-case time of one failing transaction, with T the reply time-out and G
the inter-frame gap (INT key IFG, default 10 ms): each attempt waits for the
ACK and for up to 10 polls, each reply up to T, and sends up to 22 frames
(telegram, ENQs, NAKs) each after G; a read pauses 2000 ms after a busy
answer. The occupation preamble before a station's first use adds up to two
transactions of the same kind:
    attempt      <= 11 T + 22 G + 2000 ms (reads; writes without the 2000)
    transaction  <= 3 x 12 attempts (the preamble's two are reads)
At the default T = 1000 ms: 13.22 s a read attempt, 475.9 s (about 8
minutes) for a read, 451.9 s for a write, plus the line time of the frames. A station
that never answers fails after 12 x (T + G) = 12.1 s. Ctrl-C ends a one-shot
command at once (exit status 130); in a polling loop the first Ctrl-C stops
after the current transaction, prints the statistics and exits with 130, a
second ends htpoll at once.

Exit status: 0 success, 1 the driver or the line failed, 2 bad usage or a
write refused, 130 ended by Ctrl-C. Negative VALUEs may be given as they are
(-5) or after --.

Examples:
  htpoll -p /dev/ttyUSB0 AWR00010            read one word
  htpoll -p ttyUSB0 AWR00010 0x1234          write it
  htpoll -p ttyUSB0 -c 10 AWR00100           read 10 words
  htpoll -p ttyUSB0 -c 16 ABR00200           read 16 bits
  htpoll -p ttyUSB0 ALR00020 305419896       write a double word
  htpoll -p ttyUSB0 ABM00103 1               set bit 3 of word WM 0010
  htpoll -p ttyUSB0 -l -r 500 --format csv AWR00010 AWR00011   poll two gates
  htpoll --int plant.INT -n 3 AWR00010       three reads from the simulator
  htpoll -p ttyUSB0 --warm-start A           occupy station A anew
  htpoll --explain BLR00040                  what the driver makes of a gate
  htpoll -q -p ttyUSB0 -n 10 AWR00010        values and failures only
  QORHT_TRACE=/dev/stderr htpoll -p ttyUSB0 AWR00010 2>&1 | htpoll --decode -
  htpoll -p ttyUSB0 --serve 8080 AWR00010 ABR00200   the page at 127.0.0.1:8080
)";
}

} // namespace htpoll
