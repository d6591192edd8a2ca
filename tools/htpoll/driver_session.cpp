/*
 * Runs one session with a loaded driver, and every driver command passes through Call, which
 * empties the driver's message log first. Run chains Open (ColdStart), an optional WarmStart and
 * PrepareGates (each gate through the driver's parser), then either serves the console or polls.
 * It ends with EndQor, the summary and any held failure lines. Each transaction yields an Outcome
 * that feeds statistics_, output_ and lines_, whose per-station back-off decides which gates a
 * poll skips. CheckNode and TryReconnect watch the port's device node, close the port when the
 * node goes and reopen it once the node is back.
 */
#include "driver_session.h"

#include "console/console.h"
#include "diagnosis.h"
#include "driver_log.h"
#include "int_stations.h"
#include "session.h"
#include "storage.h"

#include <cstdio>

namespace htpoll {
namespace {

// Empty when the driver logged nothing since the last Call; otherwise appends only its last line,
// e.g. "; driver: timeout".
std::string Reason() {
    return LastDriverMessage().empty() ? std::string() : "; driver: " + LastDriverMessage();
}

// Every message of a refused parse: the driver's last line ("define block
// of analog gates") often only completes the one before, which names the
// cause.
std::string ParseReason() {
    // Joins every message of the call: "A" then "B" give "; driver: A / B"; no messages give an
    // empty string.
    std::string text;
    for (const std::string &message : DriverMessages()) {
        text += (text.empty() ? "; driver: " : " / ") + message;
    }
    return text;
}

// Searches only the messages since the last Call, so a check must run before the next Call empties
// the log.
bool Logged(const char *part) {
    for (const std::string &message : DriverMessages()) {
        if (message.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The INT file names the driver tried, and where: a host started in another
// working folder meets this before anything else.
std::string IntFileNotFound(uint32_t instance) {
    std::string names;
    const std::vector<std::string> tried = IntFileNames(instance);
    // Joins the names as a list: one name stays as it is, two give "a or b", three give "a, b or
    // c".
    for (size_t i = 0; i < tried.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == tried.size() ? " or " : ", ") + tried[i];
    }
    return "no INT file found: the driver looked for " + names + " in " + Absolute(".");
}

// Any code other than the four reads and writes is named just "command".
const char *CommandName(int32_t command) {
    switch (command) {
    case QOR_SINGLE_READ:
        return "SingleRead";
    case QOR_BLOCK_READ:
        return "BlockRead";
    case QOR_SINGLE_WRITE:
        return "SingleWrite";
    case QOR_BLOCK_WRITE:
        return "BlockWrite";
    default:
        return "command";
    }
}

// Elapsed time as a double, so that sub-millisecond transactions keep their fraction.
double MillisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// A DF or DN block that reaches bits 100 to 255 of a group: those elements
// have no gate text, and the output names them as htsim does.
void NoteElementsWithoutText(const std::string &shown, const ParsedGate &gate, int32_t count) {
    // Only memory type codes 14 and 15 are checked; any other gate returns without a note.
    if (gate.memoryType != 14 && gate.memoryType != 15) {
        return;
    }
    int32_t without = 0;
    std::string first;
    for (int32_t e = 0; e < count; ++e) {
        // Element e sits at bit (address + e) mod 256 of its group. Example: address 250 and count
        // 10 put elements 0 to 5 on bits 250 to 255, so without is 6 and first names element 0.
        // Element 6 wraps to bit 0.
        if ((gate.address + e) % 256 > 99) {
            // Keeps the name of the first element without text; later ones only raise the count.
            first = without == 0 ? ElementName(shown, e) : first;
            ++without;
        }
    }
    if (without > 0) {
        Complain("block " + shown + ": " + std::to_string(without) + " of its " +
                 std::to_string(count) + (without == 1 ? " bits has" : " bits have") +
                 " no gate text (the two decimal digits of a DF or DN gate reach bit "
                 "99 of each group of 256); they are shown by htsim's names, from " +
                 first);
    }
}

} // namespace

// The timeout is kept in milliseconds at ten per unit: 50 units give 500 ms, which AskedOf reports
// with a failure.
DriverSession::DriverSession(Library &library, DriverRequest &request, const Options &options,
                             const std::string &driverPort)
    : library_(library), request_(request), options_(options), driverPort_(driverPort),
      devicePath_(DevicePath(driverPort)), timeoutMs_(options.timeoutUnits * 10),
      output_(options.format, options.loop, options.quiet) {}

// Every call goes through here, so that a failure is explained by the
// messages of its own call only.
int32_t DriverSession::Call(int32_t command, void *params) {
    // This also means a Logged or ParseReason check belongs between its own call and the next one.
    ClearDriverMessages();
    request_.command = command;
    request_.params = params;
    return library_.Call(request_);
}

int DriverSession::Run(ColdStartParams &start) {
    // From ColdStart on every exit goes through EndQor, as a host's would.
    if (console_ != nullptr) {
        // With a console, Serve takes over once the gates are prepared; without one, polling needs
        // at least one gate.
        if (Open(start) && WarmStart() && PrepareGates()) {
            Serve();
        }
    } else if (Open(start) && WarmStart() && !options_.gates.empty() && PrepareGates()) {
        // Polls count from 1. Without a loop the first poll ends the run; with -n 3 the loop ends
        // after poll 3.
        for (uint64_t poll = 1;; ++poll) {
            auto begin = Clock::now();
            Poll(poll);
            if (std::ferror(stdout)) {
                break; // nobody reads the output any more
            }
            if (!options_.loop || (options_.polls && poll >= *options_.polls) || StopRequested()) {
                break;
            }
            // The pause ends at the poll's start plus the period, so a 300 ms poll with a 1000 ms
            // period waits about 700 ms.
            PauseUntil(begin + std::chrono::milliseconds(options_.periodMs));
            // A stop during the pause ends the run without one more poll.
            if (StopRequested()) {
                break;
            }
        }
    }
    int32_t result = Call(QOR_END, nullptr);
    if (result != 0) {
        // A failing EndQor marks the run as failed even when every poll succeeded.
        Complain("EndQor returned " + std::to_string(result) + Reason());
        exitStatus_ = kExitFailure;
    }
    // The summary appears only when at least one outcome was recorded.
    if (statistics_.Count() > 0) {
        output_.Summary(statistics_);
    }
    for (const std::string &line : heldFailures_) {
        Complain(line);
    }
    // A loop ended by Ctrl-C (or SIGTERM) says so in its status, as a
    // one-shot command does, so that a script tells it from a loop that ran
    // its -n polls.
    return StopRequested() ? StopExitStatus() : exitStatus_;
}

int DriverSession::Explain(ColdStartParams &start, const std::string &text) {
    // Zero keeps ColdStart from opening the port, so a gate can be explained with no line
    // attached.
    start.openPort = 0;
    int32_t result = Call(QOR_COLD_START, &start);
    if (result != 0) {
        Complain("ColdStart returned " + std::to_string(result) + Reason());
        // EndQor also follows a failed ColdStart, as in Run.
        Call(QOR_END, nullptr);
        return kExitFailure;
    }
    const bool block = options_.IsBlock();
    ParseRequest parse{};
    parse.addressText = text.c_str();
    // The data type comes from -T when given, otherwise from the kind the gate text suggests.
    parse.gateType =
        options_.type.has_value() ? GateTypeFor(*options_.type) : GateTypeFor(KindFromGate(text));
    parse.blockSize = options_.ElementCount();
    // Read between ColdStart and the parser call: that call empties the log that holds ColdStart's
    // messages.
    const bool noIntFile = Logged("no initfile found");
    result = Call(block ? QOR_BLOCK_ADDRESS_PARSER : QOR_SINGLE_ADDRESS_PARSER, &parse);
    // Captured now, because the EndQor call below empties the log again.
    std::string refusal = ParseReason();
    const GateAddress &a = parse.gateAddress;
    const StationEntry *entry = nullptr;
    // The station's entry is taken only after a successful parse and with an index inside the
    // station table.
    if (result == 0 && a.station >= 0 && a.station < QOR_STATION_COUNT) {
        entry = &request_.context->stations[a.station];
    }
    Call(QOR_END, nullptr);
    if (result != 0) {
        Complain(std::string("the driver refused gate '") + text + "' (" +
                 (block ? "BlockAddressParser" : "SingleAddressParser") + " returned " +
                 std::to_string(result) + ")" + refusal +
                 (noIntFile ? "; " + IntFileNotFound(options_.instance) : ""));
        return kExitFailure;
    }
    ParsedGate parsed{a.station, a.memoryType, a.address, a.bit, a.width};
    // A bit index wins over the width: width 16 with bit 3 prints "bit in a word".
    const char *kind = a.bit >= 0      ? "bit in a word"
                       : a.width == 1  ? "bit"
                       : a.width == 32 ? "double word"
                                       : "word";
    std::string canonical = CanonicalGate(parsed);
    // The driver's reading is shown only when it exists and differs from the typed text.
    std::printf("gate         %s%s\n", text.c_str(),
                canonical.empty() || canonical == text
                    ? ""
                    : (" (the driver reads " + canonical + ")").c_str());
    std::printf("memory type  %s (code %d), %s, width %d bit%s\n", MemoryTypeName(a.memoryType),
                a.memoryType, kind, a.width, a.width == 1 ? "" : "s");
    std::printf("address      0x%05X (%d)%s\n", static_cast<unsigned>(a.address), a.address,
                a.width == 32 ? " in double words" : "");
    if (a.width == 32) {
        // A double word at address 0x00010 spans words 0x00020 and 0x00021.
        std::printf("words        0x%05X and 0x%05X (%d and %d), low 16 bits in the first\n",
                    static_cast<unsigned>(a.address) * 2, static_cast<unsigned>(a.address) * 2 + 1,
                    a.address * 2, a.address * 2 + 1);
    }
    if (a.bit >= 0) {
        std::printf("bit          %d (0 the least significant)\n", a.bit);
    } else {
        std::printf("bit          -1 (none)\n");
    }
    char station = static_cast<char>(a.station);
    // An entry whose loop and office are both 0xFF counts as absent from the INT file, like a
    // station without an entry.
    if (entry == nullptr || (entry->loop == 0xFF && entry->office == 0xFF)) {
        std::printf("station      %c (code %d), in no INT file: any station%s\n", station,
                    a.station,
                    noIntFile ? (" (" + IntFileNotFound(options_.instance) + ")").c_str() : "");
    } else {
        // An office of 0xFF prints as "none"; any other value prints as two hex digits.
        char office[16] = "none";
        if (entry->office != 0xFF) {
            std::snprintf(office, sizeof office, "%02X", entry->office);
        }
        std::printf("station      %c (code %d): loop %02X, unit %02X, office %s\n", station,
                    a.station, entry->loop, entry->unit, office);
    }
    std::printf("htsim        %s\n", SimulatorGate(parsed).c_str());
    return kExitOk;
}

bool DriverSession::Open(ColdStartParams &start) {
    int32_t result = Call(QOR_COLD_START, &start);
    if (result != 0) {
        // The second argument is false here, unlike CheckNode's first-transaction check, which
        // passes true.
        std::string problem = PortProblem(devicePath_, false);
        Complain("ColdStart returned " + std::to_string(result) + ": port '" + driverPort_ +
                 "' could not be opened" + (problem.empty() ? "" : ": " + problem) + Reason());
        exitStatus_ = kExitFailure;
        return false;
    }
    // The node's identity now is what CheckNode later compares against to tell a vanished or
    // replaced device.
    node_ = IdentifyNode(devicePath_);
    EstimateCosts(start);
    // Must be read before the next Call empties ColdStart's messages; ParseGate relies on it for
    // its hint.
    intFileMissing_ = Logged("no initfile found");
    // A long gap makes every transaction slow: said before the first one,
    // with the value the driver took, not only with -v.
    uint32_t gap = 0;
    // The gap is reported only when the driver's messages name one above kNotableIfgMs.
    if (IfgFromDriverMessages(DriverMessages(), gap) && gap > kNotableIfgMs) {
        std::fprintf(stderr, "htpoll: IFG %u ms\n", static_cast<unsigned>(gap));
    }
    return true;
}

bool DriverSession::WarmStart() {
    // Without a warm-start station there is nothing to do, and the session goes on.
    if (!options_.warmStation.has_value()) {
        return true;
    }
    WarmStartParams warm{*options_.warmStation};
    auto begin = Clock::now();
    int32_t result = Call(QOR_WARM_START, &warm);
    Outcome outcome;
    outcome.ms = MillisecondsSince(begin);
    outcome.op = "warm-start";
    outcome.subject = std::string(1, static_cast<char>(*options_.warmStation));
    outcome.result = result;
    if (result != 0) {
        // Failure is passed as true, since this branch runs only on a nonzero result.
        Diagnosis diagnosis = Diagnose(DriverMessages(), true, AskedOf(*options_.warmStation));
        outcome.kind = diagnosis.kind;
        outcome.attempts = diagnosis.attempts;
        outcome.failure = diagnosis.text;
        // -q hides only the raw driver line; Fail still records the diagnosis.
        if (!options_.quiet) {
            Complain("WarmStart of station '" + outcome.subject + "' returned " +
                     std::to_string(result) + Reason());
        }
        Fail("station " + outcome.subject + ": " + diagnosis.text);
        exitStatus_ = kExitFailure;
    }
    // Success and failure alike are counted and written.
    statistics_.Add(outcome);
    output_.Write(outcome);
    return result == 0;
}

bool DriverSession::ParseGate(const std::string &text, bool block, Gate &gate, std::string &error) {
    gate.typed = text;
    gate.block = block;
    gate.gateType =
        options_.type.has_value() ? GateTypeFor(*options_.type) : GateTypeFor(KindFromGate(text));
    ParseRequest parse{};
    parse.addressText = text.c_str();
    parse.gateType = gate.gateType;
    // A single gate is parsed with block size 1, whatever the element count.
    parse.blockSize = block ? options_.ElementCount() : 1;
    int32_t result = Call(block ? QOR_BLOCK_ADDRESS_PARSER : QOR_SINGLE_ADDRESS_PARSER, &parse);
    if (result != 0) {
        error = std::string("the driver refused gate '") + text + "' (" +
                (block ? "BlockAddressParser" : "SingleAddressParser") + " returned " +
                std::to_string(result) + ")" + ParseReason();
        // The INT file hint is added only when ColdStart found no file and the driver says the
        // station is undefined.
        if (intFileMissing_ && Logged("not defined in init file")) {
            error += "; " + IntFileNotFound(options_.instance);
        }
        return false;
    }
    const GateAddress &address = parse.gateAddress;
    if (block) {
        // The driver checks a block's reply length by the host's data type
        // when it has one element: a block carries the type of its memory's
        // width, whatever -T says.
        gate.gateType = address.width == 1    ? kGateTypeBit
                        : address.width == 32 ? kGateTypeDword
                                              : kGateTypeWord;
    }
    gate.parsed = {address.station, address.memoryType, address.address, address.bit,
                   address.width};
    std::string canonical = CanonicalGate(gate.parsed);
    // Without a canonical text, the typed text's first element name stands in.
    gate.shown = canonical.empty() ? ElementName(text, 0) : canonical;
    gate.kind = KindOfRequest(gate.block, gate.gateType, address.width);
    // Exactly the storage the layout asks for, so that a sanitizer build
    // catches a driver that reaches beyond.
    gate.storage.assign(StorageSize(gate.block, gate.kind, block ? options_.ElementCount() : 1), 0);
    gate.io.gateAddress = address;
    gate.io.gateType = gate.gateType;
    // The element count the driver transfers matches the storage sized above.
    gate.io.count = gate.block ? options_.ElementCount() : 1;
    // A read by default; PrepareGates sets the write command when values are given.
    gate.command = gate.block ? QOR_BLOCK_READ : QOR_SINGLE_READ;
    // Ids start at 1 and grow with each parsed gate, so none is reused in a run.
    gate.id = nextGateId_++;
    return true;
}

// Every gate goes through the driver's parser first: a gate it refuses, or a
// write to a gate whose text it reads only in part, ends the session before
// anything is sent.
bool DriverSession::PrepareGates() {
    // The first refused gate ends preparation with failure status, before any transaction.
    const bool write = options_.IsWrite();
    for (const std::string &text : options_.gates) {
        Gate gate;
        std::string error;
        if (!ParseGate(text, options_.IsBlock(), gate, error)) {
            Complain(error);
            exitStatus_ = kExitFailure;
            return false;
        }
        // Characters the driver skips make a write a usage error unless --force is given; a read
        // only gets a warning.
        std::string ignored = IgnoredAddressCharacters(text);
        if (!ignored.empty()) {
            std::string what = "gate '" + text + "': the driver ignores '" + ignored +
                               "' and uses " + gate.shown + " (" + DescribeGate(gate.parsed) + ")";
            if (write && !options_.force) {
                Complain(what + "; not written (give --force to write it anyway)");
                exitStatus_ = kExitUsage;
                return false;
            }
            if (!options_.quiet) {
                Complain("warning: " + what);
            }
        } else if (!options_.quiet &&
                   (gate.shown != ElementName(text, 0) || options_.verbosity > 0)) {
            // Also explained when -v is given, even if the driver's name equals the typed one.
            Complain("gate '" + text + "' is " + gate.shown + ": " + DescribeGate(gate.parsed));
        }
        if (!options_.quiet) {
            NoteElementsWithoutText(gate.shown, gate.parsed, gate.io.count);
        }
        if (write) {
            // Values go into the gate's storage once, before the first poll; every write sends the
            // same bytes.
            StoreValues(gate.block, gate.kind, options_.values, gate.storage);
        }
        gate.command = write ? (gate.block ? QOR_BLOCK_WRITE : QOR_SINGLE_WRITE)
                             : (gate.block ? QOR_BLOCK_READ : QOR_SINGLE_READ);
        if (console_ != nullptr) {
            ConsoleAdd(gate);
        }
        gates_.push_back(std::move(gate));
    }
    return true;
}

// A station that stays silent is asked only when its back-off ends: its
// gates are left out of the polls in between, so that the others keep
// their cycle.
void DriverSession::Poll(uint64_t poll) {
    // A lost port is retried at the start of each poll, before any gate is tried.
    if (portGone_) {
        TryReconnect();
    }
    if (Planned()) {
        PollPlanned(poll);
    } else {
        PollEach(poll);
    }
    lines_.PollEnded(console::NowMs());
    if (console_ != nullptr) {
        console_->state().Lines(lines_.Stations(), lines_.Health());
    }
}

// While the port is gone every station counts as due, so each gate reports PortGone instead of
// being skipped.
bool DriverSession::DueForPolling(char station) const {
    return portGone_ || lines_.Due(station, console::NowMs());
}

void DriverSession::PollEach(uint64_t poll) {
    // Marks the first transaction actually made; skipped gates do not take the mark.
    bool first = true;
    for (size_t i = 0; i < gates_.size(); ++i) {
        char station = static_cast<char>(gates_[i].parsed.station);
        if (!DueForPolling(station)) {
            continue;
        }
        Outcome outcome = Transaction(gates_[i], poll);
        outcome.firstOfPoll = first;
        first = false;
        statistics_.Add(outcome);
        output_.Write(outcome);
        Learn(station, outcome);
        // Only a lost occupation leads to a new WarmStart, and only with --reoccupy.
        if (outcome.kind == FailureKind::OccupationLost) {
            Recover(station);
        }
        if (console_ != nullptr) {
            ConsoleRecord(gates_[i], outcome);
            // Console commands run between transactions on this thread.
            ServeCommands();
        }
        // Only a loop stops mid-poll; a one-shot run finishes every gate.
        if (StopRequested() && options_.loop) {
            return; // the first Ctrl-C: after this transaction
        }
    }
}

void DriverSession::AddRecoveryHint(Outcome &outcome) const {
    // The hint is added only in a loop without --reoccupy; with a console it also names the page's
    // button.
    if (outcome.kind == FailureKind::OccupationLost && !options_.reoccupy && options_.loop) {
        outcome.failure += std::string(", or poll with --reoccupy") +
                           (console_ != nullptr ? " or the page's warm-start button" : "");
    }
}

void DriverSession::Learn(char station, const Outcome &outcome) {
    int64_t now = console::NowMs();
    lines_.Transaction(station, now, outcome.kind);
    int64_t next = lines_.Stations().at(station).nextProbeMs;
    // A nonzero next probe means the station is backed off: 2500 ms ahead prints "2.5 s".
    if (next != 0 && !options_.quiet) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%.1f s", static_cast<double>(next - now) / 1000.0);
        Complain("station " + std::string(1, station) +
                 " is silent: its gates wait for the next probe in " + wait);
    }
    if (console_ != nullptr) {
        console_->state().Lines(lines_.Stations(), lines_.Health());
    }
}

// A forced release takes the station from any other master too, so it is
// done only when asked for, and not without end: a station that keeps losing
// its occupation is being taken by someone else.
void DriverSession::Recover(char station) {
    if (!options_.reoccupy) {
        return;
    }
    if (!lines_.MayReoccupy(station, console::NowMs())) {
        // insert reports true only the first time, so the warning shows once until a reoccupation
        // is allowed again.
        if (gaveUp_.insert(station).second) {
            Complain("station " + std::string(1, station) +
                     " keeps losing its occupation: another master may hold it");
        }
        return;
    }
    // Erasing re-arms the warning for a later run of losses.
    gaveUp_.erase(station);
    Occupy(station, "it lost its occupation");
}

bool DriverSession::Occupy(char station, const std::string &why) {
    WarmStartParams warm{station};
    auto begin = Clock::now();
    int32_t result = Call(QOR_WARM_START, &warm);
    Outcome outcome;
    outcome.ms = MillisecondsSince(begin);
    outcome.op = "warm-start";
    outcome.subject = std::string(1, station);
    outcome.result = result;
    if (result != 0) {
        Diagnosis diagnosis = Diagnose(DriverMessages(), true, AskedOf(station));
        outcome.kind = diagnosis.kind;
        outcome.attempts = diagnosis.attempts;
        outcome.failure = diagnosis.text;
        Complain("station " + outcome.subject + " not occupied anew (" + why +
                 "): " + diagnosis.text);
    } else {
        // Only a successful WarmStart counts as a reoccupation; the count is reported from lines_.
        lines_.Reoccupied(station, console::NowMs());
        uint64_t times = lines_.Stations().at(station).reoccupations;
        Complain("station " + outcome.subject + " occupied anew (WarmStart) at " + TimeStamp() +
                 ": " + why + "; " + std::to_string(times) + (times == 1 ? " time" : " times") +
                 " in this run");
    }
    statistics_.Add(outcome);
    output_.Write(outcome);
    if (console_ != nullptr) {
        console_->state().Lines(lines_.Stations(), lines_.Health());
    }
    return result == 0;
}

Outcome DriverSession::Transaction(Gate &gate, uint64_t poll) {
    Outcome outcome;
    outcome.poll = poll;
    outcome.op = options_.IsWrite() ? "write" : "read";
    outcome.subject = gate.shown;
    if (portGone_) {
        // With the port gone no driver call is made; the gate fails at once as PortGone.
        outcome.result = -1;
        outcome.kind = FailureKind::PortGone;
        outcome.failure = "port gone (" + devicePath_ + ")";
        exitStatus_ = kExitFailure;
        return outcome;
    }
    auto begin = Clock::now();
    // The data pointer is set before each call from the gate's current storage, not kept from
    // PrepareGates.
    gate.io.data = gate.storage.data();
    int32_t result = Call(gate.command, &gate.io);
    outcome.ms = MillisecondsSince(begin);
    outcome.result = result;
    // Diagnosed on success too, so that the attempts count is recorded.
    Diagnosis diagnosis = Diagnose(DriverMessages(), result != 0, AskedOf(gate.parsed.station));
    outcome.attempts = diagnosis.attempts;
    if (result == 0) {
        std::vector<uint32_t> values =
            LoadValues(gate.block, gate.kind, gate.io.count, gate.storage);
        for (size_t e = 0; e < values.size(); ++e) {
            outcome.elements.push_back({ElementName(gate.shown, static_cast<int32_t>(e)),
                                        DecimalText(gate.kind, values[e], options_.signedValues),
                                        HexText(gate.kind, values[e])});
        }
        return outcome;
    }
    outcome.kind = diagnosis.kind;
    outcome.failure = diagnosis.text;
    AddRecoveryHint(outcome);
    if (!options_.quiet) {
        Complain(std::string(CommandName(gate.command)) + " of " + gate.typed + " returned " +
                 std::to_string(result) + Reason());
    }
    // The device itself is checked only on poll 1 for the first gate in gates_.
    CheckNode(outcome, poll == 1 && &gate == &gates_.front());
    Fail(gate.shown + ": " + outcome.failure);
    exitStatus_ = kExitFailure;
    return outcome;
}

Asked DriverSession::AskedOf(int32_t station) const {
    Asked asked;
    asked.station = static_cast<char>(station);
    asked.timeoutMs = timeoutMs_;
    asked.ifgMs = request_.context->interFrameGap;
    // An out-of-range station leaves the address unset.
    if (station >= 0 && station < QOR_STATION_COUNT) {
        const StationEntry &entry = request_.context->stations[station];
        asked.address = StationAddressText(entry.loop, entry.unit, entry.office);
    }
    return asked;
}

void DriverSession::Fail(const std::string &line) {
    // A one-shot run holds the line until after the summary; a loop or the console shows it at
    // once.
    if (options_.loop || console_ != nullptr) {
        Complain(line);
    } else {
        heldFailures_.push_back(line);
    }
}

void DriverSession::CheckNode(Outcome &outcome, bool firstTransaction) {
    NodeIdentity now = IdentifyNode(devicePath_);
    // The same node means an ordinary failure; only the first transaction adds the port's own
    // problem.
    if (now == node_) {
        // An ordinary failure. On the very first transaction the device
        // itself may be what is wrong (/dev/null opens, but is no line).
        std::string problem = firstTransaction ? PortProblem(devicePath_, true) : "";
        if (!problem.empty()) {
            outcome.failure += " (" + devicePath_ + ": " + problem + ")";
        }
        return;
    }
    outcome.kind = FailureKind::PortGone;
    outcome.failure =
        "port gone: " + devicePath_ + (now.present ? " is another device now" : " is missing");
    // Only a loop closes the port and waits for the node; a one-shot run just reports the failure.
    if (options_.loop) {
        // The old descriptor serves nothing any more; the port is opened
        // anew once the node is back.
        portGone_ = true;
        Call(QOR_CLOSE_COM, nullptr);
        Complain("line lost at " + TimeStamp() + ": " + outcome.failure);
    }
}

void DriverSession::TryReconnect() {
    // Nothing is tried until the device node exists again.
    if (!IdentifyNode(devicePath_).present) {
        return;
    }
    // A failed ReOpenCom leaves portGone_ set, so the next poll tries again.
    if (Call(QOR_REOPEN_COM, nullptr) == 0) {
        portGone_ = false;
        // The new node becomes the reference, so a later CheckNode compares against the device now
        // present.
        node_ = IdentifyNode(devicePath_);
        Complain("line regained at " + TimeStamp() + ": " + devicePath_ + " reopened (ReOpenCom)");
    }
}

} // namespace htpoll
